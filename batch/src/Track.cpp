// Delivery tracking: the journal brought up to date, its sent rows' gateway ids entered in
// deliveries, and passes that ask about the open ones, one transaction an answer.
#include "zelsms/batch/Track.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <zelsms/Answers.h>
#include <zelsms/ConvertError.h>
#include <zelsms/DeliveryClass.h>
#include <zelsms/IdList.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/Run.h>

#include "JournalStore.h"
#include "zelsms/batch/PollPace.h"

namespace zelsms::batch {
namespace {

using std::chrono::milliseconds;

constexpr double kMsPerDay = 86'400'000.0;

milliseconds Between(TDateTime from, TDateTime to) {
  return milliseconds(static_cast<std::int64_t>(std::llround((to - from) * kMsPerDay)));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A gateway id not final yet.
struct Open {
  std::int64_t row = 0, recipient = 0, zelId = 0;
  TDateTime sent = 0;
  std::optional<std::int64_t> status;
};

// The file a version-0 journal was made from, when it is still there and unchanged: the
// journal names it as it was given, from the directory the batch ran in or beside the journal.
std::optional<std::string> MatchingFile(JournalStore& journal, const std::string& sender) {
  const std::string named = journal.Setting("file").value_or("");
  if (named.empty()) return std::nullopt;
  std::vector<std::string> candidates{named};
  const std::string& path = journal.Path();
  if (named.front() != '/' && path.find('/') != std::string::npos) {
    candidates.push_back(path.substr(0, path.rfind('/') + 1) + named);
  }
  for (const std::string& file : candidates) {
    if (!Exists(file)) continue;
    try {
      if (ReadBatchFile(file, sender, [](Row&&) {}, [](const BadRow&) {}).sha256 == journal.Setting("sha256")) {
        return file;
      }
    } catch (const InputError&) {
    }
  }
  return std::nullopt;
}

class Tracker {
 public:
  Tracker(const TrackPlan& plan, DeliverySource& source, StopToken stop)
      : _plan(plan), _source(source), _stop(stop), _journalOwned(OpenForRun(Checked(plan))), _journal(*_journalOwned) {
    if (_journal.Empty()) throw InputError(_journal.Path() + " holds no batch");
    if (_journal.Outdated()) BringUp();
    _lease = _journal.HoldTracking(plan.lease);
  }

  // Waits `duration` on `clock`, the lease renewed often enough that it never lapses
  // meanwhile; false once stopped.
  [[nodiscard]] bool Wait(Clock& clock, milliseconds duration, StopToken stop) {
    if (!_lease) return clock.WaitFor(duration, stop);
    const Clock::TimePoint until = clock.Now() + duration;
    const Clock::Duration slice = std::max<Clock::Duration>(_lease->Length() / 3, milliseconds(1));
    while (clock.Now() < until) {
      if (!clock.WaitUntil(std::min(until, clock.Now() + slice), stop)) return false;
      StillHeld();
    }
    return true;
  }

  [[nodiscard]] TDateTime Now() const { return ClockOf(_plan.clock).Today(); }

  // Every sent row's gateway ids not entered yet, as pending, in one transaction; a sent row
  // whose ids cannot be the gateway's (a journal written before they were checked) becomes
  // unknown.
  void Enter() {
    const std::unique_ptr<JournalStore::Unit> unit = _journal.Begin();
    // A row whose ids no query can follow is left unknown, and the rest are tracked.
    _journal.SettleNonGatewayIds();
    struct Untracked {
      std::int64_t row;
      std::string zelIds, updated;
    };
    std::vector<Untracked> rows;
    _journal.ForEachUntracked([&](std::int64_t row, const std::string& zelIds, const std::string& updated) {
      rows.push_back({row, zelIds, updated});
    });
    const std::string now = IsoDateTime(Now());
    for (const Untracked& row : rows) {
      std::vector<std::int64_t> ids;
      try {
        ids = SplitZelIds(row.zelIds);
      } catch (const ConvertError& error) {
        // What the gateway answered to a send, not what the user gave.
        throw TrackError(TrackError::Kind::Unreadable,
                         _journal.Path() + " holds a sent row whose gateway ids cannot be read (" + error.what() + ")");
      }
      const std::string sent = TryParseIsoDateTime(row.updated) ? row.updated : now;
      for (std::size_t k = 0; k < ids.size(); ++k) _journal.AddDelivery(row.row, static_cast<std::int64_t>(k), ids[k], sent);
    }
    unit->Commit();
  }

  // Asks about every open id, a request for each idsPerRequest of them, and records each
  // answer as it comes. Stops between requests when asked to.
  [[nodiscard]] PassSummary Pass() {
    const std::vector<Open> open = OpenIds();
    PassSummary pass;
    std::size_t stillOpen = open.size();
    for (std::size_t first = 0; first < open.size() && !_stop.Requested(); first += _plan.idsPerRequest) {
      const std::size_t end = std::min(open.size(), first + _plan.idsPerRequest);
      const std::vector<Open> some(open.begin() + static_cast<std::ptrdiff_t>(first),
                                   open.begin() + static_cast<std::ptrdiff_t>(end));
      const std::vector<DeliveryState> states = Ask(some);
      ++pass.requests;
      pass.asked += some.size();
      const auto [changed, closed] = Record(some, states);
      pass.changed += changed;
      stillOpen -= closed;
    }
    pass.open = stillOpen;
    return pass;
  }

  // Until the earliest open id is given up on; nothing when none is open.
  [[nodiscard]] std::optional<milliseconds> UntilGiveUp() {
    const std::optional<std::string> earliest = _journal.EarliestOpenSent();
    if (!earliest) return std::nullopt;
    const std::optional<TDateTime> sent = TryParseIsoDateTime(*earliest);
    if (!sent) return milliseconds(0);
    return std::max(milliseconds(0), _plan.giveUpAfter - Between(*sent, Now()));
  }

  // While the gateway does not answer, the ids whose give-up has come are marked expired all
  // the same; how many stay open.
  [[nodiscard]] std::size_t ExpireOverdue() {
    const std::vector<Open> open = OpenIds();
    const TDateTime now = Now();
    const std::string stamp = IsoDateTime(now);
    const std::unique_ptr<JournalStore::Unit> unit = _journal.Begin();
    std::size_t stillOpen = 0;
    for (const Open& o : open) {
      if (Between(o.sent, now) < _plan.giveUpAfter) {
        ++stillOpen;
        continue;
      }
      _journal.ExpireDelivery(o.row, o.recipient, stamp);
    }
    unit->Commit();
    return stillOpen;
  }

  [[nodiscard]] DeliveryCounts Counts() {
    DeliveryCounts counts;
    _journal.ForEachRow([&](const ReportRow& row) { counts.Add(row.delivery, row.failedReason); }, false);
    return counts;
  }

 private:
  static JournalName Checked(const TrackPlan& plan) {
    if (plan.idsPerRequest < 1 || plan.idsPerRequest > kMaxIdsPerRequest) {
      throw InputError("ids per request must be from 1 to " + std::to_string(kMaxIdsPerRequest));
    }
    if (plan.every.count() <= 0 || plan.giveUpAfter.count() <= 0 || plan.lease.count() <= 0) {
      throw InputError("the wait between passes, the give-up and the lease must be longer than nothing");
    }
    // Opening for writing would make a journal where there is none.
    if (!IsDatabaseJournal(plan.journal) && !Exists(plan.journal)) throw InputError("no journal at " + plan.journal);
    if (IsDatabaseJournal(plan.journal) && plan.campaign.empty()) {
      throw InputError("a journal in PostgreSQL holds many campaigns: name one");
    }
    return {plan.journal, plan.campaign, plan.pgSchema};
  }

  // An older journal, brought up to date in place in one transaction; a version-0 one with
  // rows still to send takes their texts from its file, which must be unchanged.
  void BringUp() {
    const nlohmann::json options = nlohmann::json::parse(_journal.Setting("options").value_or("{}"), nullptr, false);
    const std::string sender = options.is_object() ? options.value("sender", "") : "";
    const std::optional<std::string> file = _journal.NeedsItsFile() ? MatchingFile(_journal, sender) : std::nullopt;
    const std::unique_ptr<JournalStore::Unit> unit = _journal.Begin();
    _journal.Upgrade(file, sender);
    unit->Commit();
  }

  [[nodiscard]] std::vector<Open> OpenIds() {
    std::vector<Open> open;
    const TDateTime now = Now();
    for (const JournalStore::OpenDelivery& d : _journal.OpenDeliveries()) {
      Open o;
      o.row = d.row;
      o.recipient = d.recipient;
      o.zelId = d.zelId;
      o.sent = TryParseIsoDateTime(d.sent).value_or(now);
      o.status = d.status;
      open.push_back(o);
    }
    return open;
  }

  // A tracker stopped past its lease (SIGSTOP, a link cut) may find that another took the
  // campaign over meanwhile: that one asks for these ids now, so this one asks no more.
  void StillHeld() {
    if (_lease && !_lease->Renew()) {
      throw InputError(_journal.Path() + ": another tracker took the campaign over while this one was held up "
                       "past its lease; this one stops");
    }
  }

  [[nodiscard]] std::vector<DeliveryState> Ask(const std::vector<Open>& some) {
    StillHeld();
    std::vector<std::int64_t> ids;
    for (const Open& o : some) ids.push_back(o.zelId);
    const Exchange exchange = _source.Ask(JoinZelIds(ids));
    if (exchange.answer.empty()) {
      const TransportFailure& failure = exchange.failure;
      throw TrackError(TrackError::Kind::NoAnswer,
                       failure.kind == TransportFailureKind::None
                           ? std::string("the gateway's answer was empty")
                           : std::string(Name(failure.kind)) + ": " + failure.reason);
    }
    if (AccountRefused(exchange)) {
      throw TrackError(TrackError::Kind::AccountRefused, std::string(kAccountRefusedAnswer) + ": the gateway refused the "
                                                                                           "user name or password");
    }
    std::vector<DeliveryState> states;
    try {
      states = ParseDeliveryStates(exchange.answer);
    } catch (const AnswerError& error) {
      throw TrackError(TrackError::Kind::Unreadable, std::string("a delivery answer could not be read: ") + error.what());
    }
    if (const auto mismatch = StateCountMismatch(states.size(), some.size())) {
      throw TrackError(TrackError::Kind::Unreadable, *mismatch);
    }
    return states;
  }

  // One answer, in one transaction: how many ids changed, and how many are no longer open.
  std::pair<std::size_t, std::size_t> Record(const std::vector<Open>& some, const std::vector<DeliveryState>& states) {
    const TDateTime now = Now();
    const std::string stamp = IsoDateTime(now);
    std::size_t changed = 0, closed = 0;
    const std::unique_ptr<JournalStore::Unit> unit = _journal.Begin();
    for (std::size_t k = 0; k < some.size(); ++k) {
      const Open& o = some[k];
      const std::int64_t value = states[k].value;
      const milliseconds age = Between(o.sent, now);
      const DeliveryClass deliveryClass = DeliveryClassOf(static_cast<TSmsStatus>(value), age);
      RowDelivery delivery = deliveryClass == DeliveryClass::Delivered ? RowDelivery::Delivered
                             : deliveryClass == DeliveryClass::Failed  ? RowDelivery::Failed
                                                                       : RowDelivery::Pending;
      if (delivery == RowDelivery::Pending && age >= _plan.giveUpAfter) delivery = RowDelivery::Expired;
      const bool statusChanged = o.status != value;
      if (statusChanged || delivery != RowDelivery::Pending) ++changed;
      if (delivery != RowDelivery::Pending) ++closed;
      _journal.UpdateDelivery(o.row, o.recipient, value, delivery, stamp, statusChanged,
                              delivery == RowDelivery::Pending ? std::string() : stamp);
    }
    unit->Commit();
    return {changed, closed};
  }

  const TrackPlan& _plan;
  DeliverySource& _source;
  StopToken _stop;
  // Held against a run or another tracking for as long as it is open.
  std::unique_ptr<JournalStore> _journalOwned;
  JournalStore& _journal;
  std::unique_ptr<JournalStore::TrackingLease> _lease;  // none for a file: its lock is enough
};

}  // namespace

std::optional<std::string> StateCountMismatch(std::size_t states, std::size_t ids) {
  if (states == ids) return std::nullopt;
  return std::to_string(states) + " delivery states came back for " + std::to_string(ids) + " ids";
}

TrackResult Track(const TrackPlan& plan, DeliverySource& source, StopToken stop, TrackObserver& observer) {
  Clock& clock = ClockOf(plan.clock);
  const ClockThread running(clock);
  Tracker tracker(plan, source, stop);
  const auto wait = [&](milliseconds duration) { return tracker.Wait(clock, duration, stop); };
  PollPace down(plan.every);
  const milliseconds longest = down.Longest();
  TrackResult result;
  milliseconds pause = plan.every;
  while (!stop.Requested()) {
    PassSummary pass;
    try {
      tracker.Enter();
      pass = tracker.Pass();
    } catch (const TrackError& error) {
      if (!plan.watch || error.What() != TrackError::Kind::NoAnswer) throw;
      // A watch ends at the give-up even when the gateway is down then.
      if (tracker.ExpireOverdue() == 0) break;
      // A gateway that is down is asked less and less often, up to the longest back-off.
      milliseconds retryIn = down.AfterFailure();
      if (const std::optional<milliseconds> left = tracker.UntilGiveUp()) retryIn = std::min(retryIn, *left);
      observer.NotAnswered(error.what(), retryIn);
      if (!wait(retryIn)) break;
      continue;
    }
    (void)down.AfterAnswer();
    ++result.passes;
    result.requests += pass.requests;
    observer.Passed(pass);
    if (!plan.watch || pass.open == 0 || stop.Requested()) break;
    pause = pass.changed > 0 ? plan.every : std::min(pause * 2, longest);
    // An open id is given up on when its time comes, not a back-off later.
    if (const std::optional<milliseconds> left = tracker.UntilGiveUp()) pause = std::min(pause, *left);
    if (!wait(pause)) break;
  }
  result.stopped = stop.Requested();
  result.counts = tracker.Counts();
  return result;
}

}  // namespace zelsms::batch
