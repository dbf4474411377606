#include "RowSender.h"

#include <algorithm>

#include <zelsms/Answers.h>
#include <zelsms/ConvertError.h>

namespace zelsms::cli {

std::size_t RecipientCount(const std::string& to) {
  return 1 + static_cast<std::size_t>(std::count(to.begin(), to.end(), ','));
}

std::string YourMessageIds(const std::string& id, const std::string& to) {
  const std::size_t recipients = RecipientCount(to);
  if (recipients == 1) return id;
  std::string ids;
  for (std::size_t k = 1; k <= recipients; ++k) ids += (k > 1 ? "," : "") + id + "-" + std::to_string(k);
  return ids;
}

RowState StateAfter(const TransportFailure& failure) {
  return MayHaveReachedGateway(failure) ? RowState::Unknown : RowState::Failed;
}

RowOutcome SendRow(ZelSmsClass& client, const BatchRow& row, bool ptp) {
  const std::string ids = YourMessageIds(row.id, row.to);
  std::string answer;
  try {
    const TDateTime at = row.at.value_or(Now());
    answer = ptp ? client.PtpSms(row.sender, row.to, at, 1, ids, row.message)
                 : client.GroupSms(row.sender, row.to, at, 1, ids, row.message);
  } catch (const ConvertError& error) {
    // The date could not be written for the wire; nothing was sent.
    return {RowState::Failed, std::nullopt, {}, {}, error.what()};
  }
  if (answer.empty()) {
    const TransportFailure& failure = client.LastTransportFailure();
    if (failure.kind == TransportFailureKind::None) return {RowState::Unknown, std::nullopt, {}, {}, "an empty answer"};
    return {StateAfter(failure), std::nullopt, {}, {}, std::string(Name(failure.kind)) + ": " + failure.reason};
  }
  try {
    const ReturnSmsResult result = ParseSendResult(answer);
    RowOutcome outcome;
    outcome.status = static_cast<int>(result.Status);
    outcome.sendId = result.Id;
    outcome.zelIds = JoinZelIds(result.ZelIds);
    if (result.Status == TSmsReturn::tsSuccessful) {
      outcome.state = RowState::Sent;
    } else {
      outcome.state = RowState::Refused;
      // LOOKUP: the one place to switch to the string_view lookup; a status that names no
      // code (99, or 0 from an answer without one) has no description, and a null const
      // char* must never reach a std::string.
      const char* described = Describe(result.Status);
      outcome.reason = described ? std::string(described)
                                 : "the gateway's status " + std::to_string(*outcome.status) + " names no known code";
    }
    return outcome;
  } catch (const AnswerError& error) {
    return {RowState::Unknown, std::nullopt, {}, {}, error.what()};
  }
}

}  // namespace zelsms::cli
