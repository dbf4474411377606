// Environment every test process starts from.
#pragma once

#include <cstdlib>

namespace zelsms::testing {

// Requests to 127.0.0.1 must go straight to the tests' own servers, so the proxy settings
// of a developer's shell are dropped, and so is any gateway address it sets.
inline void ClearNetworkEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "ZELSMS_GATEWAY_URL"}) {
    unsetenv(name);
  }
}

}  // namespace zelsms::testing
