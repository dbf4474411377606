/*
 * Checks a finished run by matching three accounts of it on the row's key. AddWriter takes each
 * writer's output first and gathers the committed keys; ExpectAccountedFor then compares them with
 * the outbox's rows and with the sends that GatewaySends parses out of the gateway's log. It
 * judges by the lines gathered so far, so a writer not yet added makes its rows look like ones
 * that nobody committed. Mismatches go through gtest's non-fatal checks, so one run shows all
 * kinds of them together.
 */
#include "FaultLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "RowMix.h"

namespace zelsms::testing {
namespace {

constexpr std::size_t kNamed = 10;

// Names the first few of `keys` and how many there are, for one failure message.
std::string Some(const std::vector<std::string>& keys) {
  std::string text = std::to_string(keys.size()) + ":";
  for (std::size_t k = 0; k < keys.size() && k < kNamed; ++k) text += " " + keys[k];
  if (keys.size() > kNamed) text += " ...";
  return text;
}

// Works on the printed names, as the writers' text is all the ledger has. The kinds here must be
// the ones Sendable() turns down, or rows would be expected to end in the wrong state.
bool IsBadKind(const std::string& kind) {
  return kind == KindName(RowKind::NoRecipient) || kind == KindName(RowKind::TooLong) ||
         kind == KindName(RowKind::BadNumber);
}

// The row's key from the ids it was sent under: a key is "w<writer>-<index>" (one dash), and
// a row of several recipients goes as "<key>-1,<key>-2,...".
std::string KeyOfIds(const std::string& ids) {
  const std::string first = ids.substr(0, ids.find(','));
  // Two dashes mean that a recipient's number follows the key: "w2-14-1,w2-14-2" gives "w2-14-1"
  // and then "w2-14", while a single send's "w2-14" is returned whole. A key format with a second
  // dash would break this.
  if (std::count(first.begin(), first.end(), '-') < 2) return first;
  return first.substr(0, first.rfind('-'));
}

}  // namespace

std::map<std::string, int> GatewaySends(const std::string& log, std::vector<std::string>& repeats) {
  std::map<std::string, int> fresh;
  // Group 2 matches only for a repeat; group 3 is the ids up to the next white space. A request
  // counts once however many recipients it has.
  static const std::regex line(R"((GroupSms|PtpSms) user=\S+ tsSuccessful (repeat )?ids=(\S+))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const std::string key = KeyOfIds((*it)[3]);
    if ((*it)[2].matched) {
      repeats.push_back(key);
    } else {
      ++fresh[key];
    }
  }
  // Whatever else may say so: the log's word for a send taken before.
  if (repeats.empty() && log.find(" repeat ids=") != std::string::npos) repeats.emplace_back("(unparsed line)");
  return fresh;
}

void FaultLedger::AddWriter(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string outcome, kind, key;
    // Splitting at white space relies on kinds and keys having none. The commit time that ends a
    // committed line is left unread.
    if (!(fields >> outcome >> kind >> key)) {
      ADD_FAILURE() << "a writer's line that does not read: " << line;
      continue;
    }
    if (outcome == "committed") {
      if (kind == KindName(RowKind::RepeatOwn)) _ownRetriesLetIn.push_back(key);
      // emplace keeps the row already there, so the kind stays that of the first commit read. When
      // two writers try one key, the state is thus judged by the attempt that got in, not by the
      // one refused.
      if (!_committed.emplace(key, Row{kind, !IsBadKind(kind)}).second) _twice.push_back(key);
    } else if (outcome == "duplicate") {
      ++_duplicates;
    } else if (outcome == "rolledback") {
      ++_rolledBack;
    } else {
      ADD_FAILURE() << "a writer's line that does not read: " << line;
    }
  }
}

void FaultLedger::ExpectAccountedFor(const std::vector<QueueRow>& rows, const std::string& gatewayLog,
                                     std::size_t unknownAtMost) const {
  EXPECT_TRUE(_twice.empty()) << "keys committed twice, " << Some(_twice);
  EXPECT_TRUE(_ownRetriesLetIn.empty()) << "a writer's own key let in again, " << Some(_ownRetriesLetIn);

  std::vector<std::string> unexpected, wrongState, noReason, unknown;
  std::set<std::string> inQueue;
  for (const QueueRow& row : rows) {
    if (!inQueue.insert(row.key).second) unexpected.push_back(row.key + " (twice)");
    const auto committed = _committed.find(row.key);
    if (committed == _committed.end()) {
      unexpected.push_back(row.key);
      continue;
    }
    const bool sendable = committed->second.sendable;
    if (row.state == "unknown") unknown.push_back(row.key);
    const bool fits = sendable ? (row.state == "sent" || row.state == "unknown") : row.state == "refused";
    if (!fits) wrongState.push_back(row.key + " " + committed->second.kind + ":" + row.state);
    if (!sendable && row.reason.empty()) noReason.push_back(row.key);
  }
  std::vector<std::string> missing;
  for (const auto& [key, row] : _committed) {
    if (inQueue.count(key) == 0) missing.push_back(key);
  }
  EXPECT_TRUE(missing.empty()) << "committed rows not in the outbox, " << Some(missing);
  // A rolled-back key that no other writer committed is one of these.
  EXPECT_TRUE(unexpected.empty()) << "rows in the outbox that no writer committed, " << Some(unexpected);
  EXPECT_TRUE(wrongState.empty()) << "rows in a state they should not end in, " << Some(wrongState);
  EXPECT_TRUE(noReason.empty()) << "refused rows without a reason, " << Some(noReason);
  EXPECT_LE(unknown.size(), unknownAtMost) << "unknown rows, " << Some(unknown);

  std::vector<std::string> repeats;
  const std::map<std::string, int> sends = GatewaySends(gatewayLog, repeats);
  EXPECT_TRUE(repeats.empty()) << "sends the gateway took twice, " << Some(repeats);
  std::vector<std::string> notOnce, uncommitted;
  for (const QueueRow& row : rows) {
    const auto sent = sends.find(row.key);
    const int times = sent == sends.end() ? 0 : sent->second;
    // An unknown row may or may not have reached the gateway, so 0 and 1 both fit; a sent row
    // needs exactly 1 and any other state 0. A refused row taken once is reported as "w0-3 refused
    // x1".
    const bool fits = row.state == "sent" ? times == 1 : row.state == "unknown" ? times <= 1 : times == 0;
    if (!fits) notOnce.push_back(row.key + " " + row.state + " x" + std::to_string(times));
  }
  for (const auto& [key, times] : sends) {
    // Looked up among the commits, not the outbox's rows, so a send is caught even when its row is
    // nowhere in the queue.
    if (_committed.count(key) == 0) uncommitted.push_back(key);
  }
  std::map<std::string, std::size_t> states;
  for (const QueueRow& row : rows) ++states[row.state];
  std::cout << _committed.size() << " rows committed (" << _duplicates << " inserts refused as repeated keys, "
            << _rolledBack << " rolled back):";
  for (const auto& [state, count] : states) std::cout << " " << count << " " << state << ",";
  std::cout << " " << sends.size() << " taken by the gateway" << std::endl;
  EXPECT_TRUE(notOnce.empty()) << "rows the gateway did not take as their state says, " << Some(notOnce);
  EXPECT_TRUE(uncommitted.empty()) << "sends of keys no writer committed (rolled back?), " << Some(uncommitted);
}

}  // namespace zelsms::testing
