// Environment every test process starts from.
#pragma once

#include <cstdlib>
#include <string>

#include "zelsms/Zelsms.h"

namespace zelsms::testing {

// Requests to 127.0.0.1 must go straight to the tests' own servers, so the proxy settings
// of a developer's shell are dropped, and so is any gateway address it sets.
inline void ClearNetworkEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "ZELSMS_GATEWAY_URL"}) {
    unsetenv(name);
  }
}

// A client of the gateway at `address`. The client reads its address from the environment
// when it is made, so the variable is set just for that; call it from one thread at a time.
inline ZelSmsClass ClientAt(const std::string& address, const std::string& username,
                            const std::string& password, TSendMethod method) {
  setenv("ZELSMS_GATEWAY_URL", address.c_str(), 1);
  ZelSmsClass client(username, password, method);
  unsetenv("ZELSMS_GATEWAY_URL");
  return client;
}

}  // namespace zelsms::testing
