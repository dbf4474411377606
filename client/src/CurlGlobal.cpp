#include "CurlGlobal.h"

#include <curl/curl.h>

namespace zelsms::detail {
namespace {

// A function-local static is initialised exactly once even under concurrent first calls,
// which curl_global_init itself does not promise on every build of libcurl.
struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

}  // namespace

bool EnsureCurlInitialised() noexcept {
  static const CurlGlobal global;
  return global.code == CURLE_OK;
}

}  // namespace zelsms::detail
