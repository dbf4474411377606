/*
 * Makes the answers and failures that test scripts return, and records each send before handing
 * its row to the script.
 */
#include "ScriptedSender.h"

#include <algorithm>

namespace zelsms::batch::testing {

std::string Accepted(std::size_t recipients) {
  std::string ids;
  for (std::size_t k = 0; k < recipients; ++k) ids += (k ? "," : "") + std::to_string(700000001 + k);
  return R"({"Status":1,"Id":"5","WarningMessage":"","ZelIds":[)" + ids + "]}";
}

Exchange Failure(TransportFailureKind kind, int httpStatus, std::optional<std::chrono::seconds> retryAfter) {
  Exchange exchange;
  exchange.failure.kind = kind;
  exchange.failure.httpStatus = httpStatus;
  exchange.failure.retryAfter = retryAfter;
  exchange.failure.reason = "scripted";
  return exchange;
}

Exchange ScriptedSender::Send(const Row& row, const std::string& yourMessageIds, std::size_t worker) {
  int attempt = 0;
  {
    std::lock_guard lock(_mutex);
    // Counted before this call is added, so a row's first send gets 0 and its second 1.
    attempt = static_cast<int>(std::count_if(_calls.begin(), _calls.end(), [&](const Call& c) { return c.row == row.row; }));
    _calls.push_back({row.row, yourMessageIds, worker, ClockOf(_clock).Now()});
  }
  // Run with the lock released, so a script that waits holds up neither other workers nor Calls().
  return _script(row, attempt);
}

std::vector<Call> ScriptedSender::Calls() const {
  std::lock_guard lock(_mutex);
  return _calls;
}

}  // namespace zelsms::batch::testing
