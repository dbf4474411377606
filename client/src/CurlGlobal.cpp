#include "CurlGlobal.h"

#include <curl/curl.h>

namespace zelsms::detail {

// A function-local static is initialised exactly once even under concurrent first calls,
// which curl_global_init itself does not promise on every build of libcurl.
//
// It is never cleaned up. curl_global_cleanup from a static destructor tore libcurl and
// OpenSSL down while another thread of the program could still be inside an exchange (a
// thread left running when main returns), which then crashed. What stays allocated is
// reachable to the end and released by the system with the process.
bool EnsureCurlInitialised() noexcept {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

}  // namespace zelsms::detail
