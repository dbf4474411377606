/*
 * Picks the gateway's base address and brings it to one form, so that both sources pass through
 * the same trimming.
 */
#include "GatewayAddress.h"

#include <cstdlib>

#ifndef ZELSMS_DEFAULT_GATEWAY_URL
// A build that defines this macro itself replaces the built-in address.
#define ZELSMS_DEFAULT_GATEWAY_URL "http://gateway.zelsms.example"
#endif

namespace zelsms::detail {

std::string ResolveGatewayAddress() {
  const char* fromEnvironment = std::getenv("ZELSMS_GATEWAY_URL");
  return NormaliseGatewayAddress((fromEnvironment != nullptr && *fromEnvironment != '\0')
                                     ? fromEnvironment
                                     : ZELSMS_DEFAULT_GATEWAY_URL);
}

std::string NormaliseGatewayAddress(std::string address) {
  if (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace zelsms::detail
