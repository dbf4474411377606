// One HTTP exchange on libcurl: no redirects, bounded waits, every failure reported as a
// value, and a handle kept between exchanges when the client reuses its connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/TransportFailure.h"
#include "zelsms/TransportOptions.h"
#include "zelsms/detail/KeptConnectionSlot.h"

#include <curl/curl.h>

namespace zelsms::detail {

struct HttpRequest {
  TSendMethod method = TSendMethod::Get;
  std::string url;   // with the query already joined for a GET
  std::string body;  // sent only with Post
  TransportOptions options;
  // False for a request that changes something at the gateway: libcurl then may not send it
  // again by itself when a kept connection turns out to have died under it.
  bool mayRepeat = false;
};

struct HttpResult {
  bool ok = false;
  std::string body;   // raw bytes of a 2xx response
  std::string error;  // why it failed; never holds the request's URL or body
  long status = 0;    // the HTTP status, when one arrived
  TransportFailureKind kind = TransportFailureKind::None;
  std::optional<std::chrono::seconds> retryAfter;
  bool answerStarted = false;  // some byte of the answer arrived
};

// `kept` is the handle to use and keep, or nullptr for a fresh handle and connection that
// are closed afterwards. The request carries the form content type and nothing else of ours;
// a status outside 2xx, a redirect, a time-out, a body over the cap or any transport error is
// a failure.
[[nodiscard]] HttpResult PerformRequest(const HttpRequest& request, KeptConnection* kept) noexcept;

// The two halves of PerformRequest, for a transfer that an event loop runs. PrepareTransfer
// sets `c`'s handle up for `request` (a handle that carried an earlier request is reset
// first, unless `freshHandle`), and gives a failure when the request cannot leave; `reuse`
// lets the connection be kept afterwards. TransferOutcome reads what came back once libcurl
// ended the transfer with `code`. PrepareTransfer may throw std::bad_alloc.
[[nodiscard]] std::optional<HttpResult> PrepareTransfer(const HttpRequest& request, KeptConnection& c, bool reuse,
                                                        bool freshHandle);
[[nodiscard]] HttpResult TransferOutcome(CURLcode code, KeptConnection& c);
// For a handle that PrepareTransfer set up for a request of the same client (the same
// transport options) with the same method and the same rule on repeating: sets only the new
// request's URL and body, which saves resetting and setting every option again. Gives
// nothing when the handle's shape differs (PrepareTransfer must set it up), a result with
// `ok` when it is ready, or the failure. May throw std::bad_alloc.
[[nodiscard]] std::optional<HttpResult> PrepareNextTransfer(const HttpRequest& request, KeptConnection& c);

}  // namespace zelsms::detail
