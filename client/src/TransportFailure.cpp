/*
 * Classifies a transport failure by its kind, and for HttpStatus also by the status code, to tell
 * whether the gateway may have taken the request on, and gives each kind a printable name.
 */
#include "zelsms/TransportFailure.h"

namespace zelsms {

bool MayHaveReachedGateway(const TransportFailure& failure) noexcept {
  switch (failure.kind) {
    case TransportFailureKind::None:
    case TransportFailureKind::CouldNotResolve:
    case TransportFailureKind::CouldNotConnect:
    case TransportFailureKind::Tls:
    case TransportFailureKind::RequestTooLong:
      return false;
    case TransportFailureKind::HttpStatus:
      // "Too large", "too many requests" and "unavailable" say the request was not taken on.
      return failure.httpStatus != 413 && failure.httpStatus != 429 && failure.httpStatus != 503;
    // The kind alone does not rule out that the request arrived, so the answer is the cautious
    // one.
    case TransportFailureKind::TimedOut:
    case TransportFailureKind::Redirect:
    case TransportFailureKind::TooLarge:
    case TransportFailureKind::Protocol:
    case TransportFailureKind::Other:
      return true;
  }
  // The switch has no default, so compilers can warn about an unhandled new kind; a value outside
  // the enumerators also counts as possibly arrived.
  return true;
}

const char* Name(TransportFailureKind kind) noexcept {
  switch (kind) {
    case TransportFailureKind::None: return "None";
    case TransportFailureKind::CouldNotResolve: return "CouldNotResolve";
    case TransportFailureKind::CouldNotConnect: return "CouldNotConnect";
    case TransportFailureKind::TimedOut: return "TimedOut";
    case TransportFailureKind::Tls: return "Tls";
    case TransportFailureKind::HttpStatus: return "HttpStatus";
    case TransportFailureKind::Redirect: return "Redirect";
    case TransportFailureKind::TooLarge: return "TooLarge";
    case TransportFailureKind::RequestTooLong: return "RequestTooLong";
    case TransportFailureKind::Protocol: return "Protocol";
    case TransportFailureKind::Other: return "Other";
  }
  return "Other";
}

}  // namespace zelsms
