// One HTTP exchange on libcurl: a fresh handle and connection per call, no redirects, bounded
// waits, and every failure reported as a value.
#pragma once

#include <string>

#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/TransportOptions.h"

namespace zelsms::detail {

struct HttpRequest {
  TSendMethod method = TSendMethod::Get;
  std::string url;   // with the query already joined for a GET
  std::string body;  // sent only with Post
  TransportOptions options;
};

struct HttpResult {
  bool ok = false;
  std::string body;   // raw bytes of a 2xx response
  std::string error;  // why it failed; never holds the request's URL or body
  long status = 0;    // the HTTP status, when one arrived
};

// The request carries the form content type and nothing else of ours; a status outside 2xx,
// a redirect, a time-out, a body over the cap or any transport error is a failure.
[[nodiscard]] HttpResult PerformRequest(const HttpRequest& request) noexcept;

}  // namespace zelsms::detail
