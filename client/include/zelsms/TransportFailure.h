// Why an exchange failed, as a value a program can act on without reading the reason's text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "zelsms/Export.h"

namespace zelsms {

enum class TransportFailureKind {
  None,             // the last exchange succeeded
  CouldNotResolve,  // the gateway's name did not resolve
  CouldNotConnect,  // no connection could be made
  TimedOut,         // a bound of TransportOptions ran out
  Tls,              // the TLS handshake failed or the certificate was not trusted
  HttpStatus,       // an answer with a status outside 2xx and 3xx
  Redirect,         // a 3xx answer, which is never followed
  TooLarge,         // a body over TransportOptions::maxResponseBytes
  RequestTooLong,   // a GET over kMaxGetUrlBytes, not sent
  Protocol,         // the connection broke or what came back was not HTTP
  Other,            // anything else (held back by a hook, out of memory, ...)
};

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::None;
  int httpStatus = 0;  // the status, when one arrived
  // How long the gateway asked to be left alone (Retry-After, in seconds or as an HTTP date),
  // when it said so. It is what the gateway wrote, up to 2^63 - 1 seconds, which a count of
  // milliseconds cannot hold: compare it in seconds with a cap before converting it.
  std::optional<std::chrono::seconds> retryAfter;
  std::string reason;  // the same text as LastTransportError(); never the password
};

// Whether a send that failed so may still have reached the gateway, which may then have
// taken the message: true for a time-out, a broken connection, an answer cut short or
// unreadable, and any HTTP status but those that say nothing was taken on (413, 429, 503);
// false when no request left (no name, no connection, TLS, a GET too long) or when the
// exchange did not fail. A send that may have arrived must not be sent again blindly. (The
// retry policy for queries keeps its own list: a query may be repeated, a send may not.)
[[nodiscard]] ZELSMS_EXPORT bool MayHaveReachedGateway(const TransportFailure& failure) noexcept;

// The member's own spelling ("CouldNotConnect").
[[nodiscard]] ZELSMS_EXPORT const char* Name(TransportFailureKind kind) noexcept;

}  // namespace zelsms
