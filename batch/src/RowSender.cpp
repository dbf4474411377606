// Sending one row (GatewaySender) and what its exchange proves (Classify).
#include <zelsms/Answers.h>
#include <zelsms/ConvertError.h>
#include <zelsms/IdList.h>
#include <zelsms/SendOutcome.h>

#include <algorithm>

#include "RowIds.h"
#include "zelsms/batch/GatewaySender.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {
namespace {

// A status that names no code (99, or 0 from an answer without one) has no description:
// the row is refused all the same, with its number kept.
std::string Described(TSmsReturn status) {
  const std::string_view described = DescriptionOf(status);
  if (!described.empty()) return std::string(described);
  return "the gateway's status " + std::to_string(static_cast<int>(status)) + " names no known code";
}

// Blanks and line ends a server may put around a text answer.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool IsAccountRefusal(std::string_view answer) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (answer.substr(0, kByteOrderMark.size()) == kByteOrderMark) answer.remove_prefix(kByteOrderMark.size());
  answer = Trimmed(answer);
  if (answer.size() >= 2 && answer.front() == '"' && answer.back() == '"') answer = answer.substr(1, answer.size() - 2);
  return SameLetters(answer, kAccountRefusedAnswer);
}

bool AccountRefused(const Exchange& exchange) { return exchange.notSent.empty() && IsAccountRefusal(exchange.answer); }

std::string DefaultRowId(const std::string& job, std::size_t row) { return job + "-" + std::to_string(row); }

std::vector<std::string> MessageIds(const std::string& id, std::size_t recipients) {
  if (recipients == 1) return {id};
  std::vector<std::string> ids;
  for (std::size_t k = 1; k <= recipients; ++k) ids.push_back(id + "-" + std::to_string(k));
  return ids;
}

std::string YourMessageIds(const std::string& id, std::size_t recipients) {
  std::string joined;
  for (const std::string& each : MessageIds(id, recipients)) joined += (joined.empty() ? "" : ",") + each;
  return joined;
}

bool AreGatewayIds(const std::vector<std::int64_t>& zelIds) {
  return std::all_of(zelIds.begin(), zelIds.end(), [](std::int64_t id) { return id > 0; });
}

bool AreGatewayIds(const std::string& zelIds) {
  try {
    return AreGatewayIds(SplitZelIds(zelIds));
  } catch (const ConvertError&) {
    return false;
  }
}

std::string NotGatewayIdsReason(const std::string& zelIds) {
  return "accepted with ids that cannot be the gateway's (" + zelIds + ")";
}

RowOutcome Classify(const Exchange& exchange, std::size_t recipients) {
  if (!exchange.notSent.empty()) return {RowState::Failed, std::nullopt, {}, {}, exchange.notSent};
  // No message was taken: the row stays to be sent once the account is set right.
  if (AccountRefused(exchange)) return {RowState::Pending, std::nullopt, {}, {}, std::string(kAccountRefusedReason)};
  if (exchange.answer.empty()) {
    const TransportFailure& failure = exchange.failure;
    if (failure.kind == TransportFailureKind::None) return {RowState::Unknown, std::nullopt, {}, {}, "an empty answer"};
    return {MayHaveReachedGateway(failure) ? RowState::Unknown : RowState::Failed, std::nullopt, {}, {},
            std::string(Name(failure.kind)) + ": " + failure.reason};
  }
  try {
    const ReturnSmsResult result = ParseSendResult(exchange.answer);
    RowOutcome outcome;
    outcome.status = static_cast<int>(result.Status);
    outcome.sendId = result.Id;
    outcome.zelIds = JoinZelIds(result.ZelIds);
    if (result.Status != TSmsReturn::tsSuccessful) {
      // "Not now" (the gateway took nothing) is deferred and sent again; the rest stay refused.
      outcome.state = SendOutcomeOf(result.Status) == SendOutcome::Deferred ? RowState::Deferred : RowState::Refused;
      outcome.reason = Described(result.Status);
    } else if (!AreGatewayIds(result.ZelIds)) {
      // Taken, but under ids that no delivery query can follow: whether it went is unknown.
      outcome.state = RowState::Unknown;
      outcome.reason = NotGatewayIdsReason(outcome.zelIds);
    } else if (result.ZelIds.size() != recipients) {
      // Taken, but not one id a recipient: with fewer some may have nothing, and with more no
      // id can be told to be whose, so a delivery query could not say how each one fared.
      outcome.state = RowState::Unknown;
      outcome.reason = "accepted with " + std::to_string(result.ZelIds.size()) + " gateway ids for " +
                       std::to_string(recipients) + " recipients";
    } else {
      outcome.state = RowState::Sent;
    }
    return outcome;
  } catch (const AnswerError& error) {
    return {RowState::Unknown, std::nullopt, {}, {}, error.what()};
  }
}

GatewaySender::GatewaySender(const ZelSmsClass& client, bool ptp, std::size_t workers)
    : _ptp(ptp), _account{client.GatewayAddress(), client.Username()} {
  // The connection is kept from one row to the next, within the client's own bounds.
  TransportOptions transport = client.GetTransportOptions();
  transport.reuseConnection = true;
  for (std::size_t k = 0; k < workers; ++k) {
    _clients.push_back(client);
    _clients.back().SetTransportOptions(transport);
  }
}

Exchange GatewaySender::Send(const Row& row, const std::string& yourMessageIds, std::size_t worker) {
  ZelSmsClass& client = _clients.at(worker);
  Exchange exchange;
  try {
    const TDateTime at = row.at.value_or(Now());
    exchange.answer = _ptp ? client.PtpSms(row.sender, row.to, at, 1, yourMessageIds, row.message)
                           : client.GroupSms(row.sender, row.to, at, 1, yourMessageIds, row.message);
  } catch (const ConvertError& error) {
    // The date could not be written for the wire; nothing was sent.
    exchange.notSent = error.what();
    return exchange;
  }
  if (exchange.answer.empty()) exchange.failure = client.LastTransportFailure();
  return exchange;
}

}  // namespace zelsms::batch
