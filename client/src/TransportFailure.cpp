#include "zelsms/TransportFailure.h"

namespace zelsms {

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
