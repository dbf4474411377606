// Where the gateway is: the one setting of the client.
#pragma once

#include <string>

namespace zelsms::detail {

// ZELSMS_GATEWAY_URL from the environment when set and not empty, else the built-in address;
// one trailing "/" dropped so that operation paths join cleanly.
[[nodiscard]] std::string ResolveGatewayAddress();

// A caller's address, with one trailing "/" dropped the same way.
[[nodiscard]] std::string NormaliseGatewayAddress(std::string address);

}  // namespace zelsms::detail
