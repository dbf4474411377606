// Hooks that see every request a client makes: for logging and tracing, and for a dry run
// that shows a request without sending it. What they are shown never holds the password:
// its value is written "***".
#pragma once

#include <functional>
#include <string>

#include "zelsms/Enums.TSendMethod.h"

namespace zelsms {

struct RequestRecord {
  TSendMethod method = TSendMethod::Get;
  std::string url;         // without the query, for a GET too
  std::string parameters;  // the encoded parameter string, the password's value as "***"
};

struct RequestHooks {
  // Called before the request leaves. Returning false holds it back: nothing is sent, and
  // the exchange fails at once with the reason "held back before sending".
  std::function<bool(const RequestRecord&)> beforeSend;
  // Called after each exchange that was sent: the HTTP status (0 when none arrived) and why
  // it failed (empty when it succeeded). Should it throw, the exchange fails with the reason
  // "a request hook failed..." and its answer is dropped; the non-blocking client still
  // counts a request that left as one that may have reached the gateway.
  std::function<void(const RequestRecord&, int status, const std::string& failure)> afterAnswer;
};

}  // namespace zelsms
