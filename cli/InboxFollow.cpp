#include "InboxFollow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include <zelsms/Answers.h>
#include <zelsms/IsoDateTime.h>

#include "Duration.h"
#include "Failure.h"
#include "FollowWait.h"
#include "StopSignals.h"
#include "StoppablePoll.h"
#include "GatewayDate.h"
#include "Input.h"
#include "InboxFollowState.h"
#include "ReceivedMessageText.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using std::chrono::milliseconds;

TDateTime Days(milliseconds duration) { return static_cast<double>(duration.count()) / 86'400'000.0; }

// A gateway may cut the start it is asked for to the second (see Forget).
constexpr milliseconds kWindowRounding{1'000};

// One span of the gateway's local time, as a window of its date operations takes.
struct Span {
  TDateTime from = 0;
  TDateTime until = 0;
};

class InboxFollower {
 public:
  InboxFollower(const Console& c, const GlobalOptions& g, const InboxOptions& a, Session& session)
      : _c(c), _g(g), _a(a), _session(session), _overlap(*ParseDuration(a.overlap)) {
    std::optional<InboxFollowState> kept;
    if (!a.state.empty()) kept = LoadInboxFollowState(a.state);
    if (kept) {
      _state = std::move(*kept);
    } else if (!a.since.empty()) {
      _state.from = ParseWhen(a.since, "--since");
      _floor = _state.from;
    } else {
      _state.from = Now() - Days(_overlap);
    }
    // A file that cannot be written is found before anything is printed.
    if (!a.state.empty()) {
      RemoveLeftoverWrites(a.state);
      SaveInboxFollowState(a.state, _state);
    }
  }

  // One window asked for, its new messages printed and recorded. False when stopped: the
  // poll in flight is cancelled, or its answer dropped unprinted (the next run asks again).
  [[nodiscard]] bool Poll(const StopSignals& signals) {
    const TDateTime now = Now();
    const Span asked{_state.from, now + Days(_overlap)};
    const std::optional<std::string> answer =
        PollUnlessStopped(_session, signals, [&](AsyncCallback<std::string> done, RequestHandle* handle) {
          _session.Async().GetReceiveSms(asked.from, asked.until, std::move(done), handle);
        });
    if (!answer || signals.StopRequested()) return false;
    const auto messages = GatewayReceivedMessages(_session, *answer);
    const bool printedAny = PrintNew(messages, asked.until);
    // From this clock, not from the last window: a clock set back (the end of summer time)
    // then asks again for the hour it repeats, printing some messages twice rather than
    // losing those received in that hour the second time.
    _state.from = std::max(_floor, now - Days(_overlap));
    Forget();
    if (!_a.state.empty()) SaveInboxFollowState(_a.state, _state);
    if (_a.reset) {
      if (printedAny) QueueReset(asked, messages);
      RunResets(signals);
    }
    return true;
  }

 private:
  // Prints the messages not printed yet; every message of the answer, printed now or before,
  // is marked as seen in the window that ended at `until`. True when one was printed.
  bool PrintNew(const std::vector<GetReceiveSmsModel>& messages, TDateTime until) {
    bool printedAny = false;
    for (const GetReceiveSmsModel& m : messages) {
      const auto [entry, added] = _state.printed.insert_or_assign(KeyOf(m), until);
      if (!added) continue;
      if (!entry->first.HasId()) SayNoId();
      printedAny = true;
      if (_g.json) {
        _c.out << ReceivedMessageJson(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
               << '\n';
      } else {
        _c.out << ReceivedMessageLine(m) << '\n';
      }
    }
    // Printed before it is recorded: a crash in between prints these again on a restart
    // (at least once), rather than never (at most once).
    _c.out.flush();
    if (!_c.out.good()) throw OutputLost();
    return printedAny;
  }

  void SayNoId() {
    if (_saidNoId) return;
    _saidNoId = true;
    _c.err << "zelsms: the gateway gave no Id for some messages; each is told apart by its sender, receiver, "
              "text and date, and printed once\n";
  }

  // Messages that no later window can bring back: the gateway picks them by their arrival,
  // which is no later than the end of the last window that held them, whatever date it
  // writes. Kept a second longer, for a gateway that cuts the window's start to the second.
  void Forget() {
    const TDateTime oldest = _state.from - Days(kWindowRounding);
    for (auto it = _state.printed.begin(); it != _state.printed.end();) {
      it = it->second < oldest ? _state.printed.erase(it) : std::next(it);
    }
  }

  // The span just printed: from the window's start to the latest date the answer gave,
  // never past the window's end. Everything the gateway dates inside it was in the answer,
  // since what arrives later is dated later; the window's own end would reach past the
  // moment of the answer and mark visited messages not printed yet. A gateway whose dates
  // are coarser than its clock (to the minute, the day) leaves its latest messages for a
  // later window's reset; one whose dates fall outside the window leaves nothing to reset.
  void QueueReset(const Span& asked, const std::vector<GetReceiveSmsModel>& messages) {
    std::optional<TDateTime> latest;
    for (const GetReceiveSmsModel& m : messages) {
      if (m.ReceiveDate < asked.from || m.ReceiveDate > asked.until) continue;
      latest = std::max(latest.value_or(m.ReceiveDate), m.ReceiveDate);
    }
    if (!latest) {
      if (!_saidUndated) {
        _saidUndated = true;
        _c.err << "zelsms: the gateway's dates fall outside the window asked, so --reset cannot tell the span "
                  "printed; it resets only windows whose messages are dated inside them\n";
      }
      return;
    }
    const Span printed{asked.from, *latest};
    // A span that overlaps one still to be reset joins it: both were printed whole, and the
    // list stays short however long the gateway refuses.
    if (!_resets.empty() && printed.from <= _resets.back().until) {
      _resets.back().until = std::max(_resets.back().until, printed.until);
      return;
    }
    _resets.push_back(printed);
  }

  // Each span still to be reset, oldest first, up to the first that fails: it stays for the
  // next poll, whose windows have moved on, and is asked again over the same span.
  void RunResets(const StopSignals& signals) {
    while (!_resets.empty() && !signals.StopRequested()) {
      const Span span = _resets.front();
      if (!_session.Client().ResetReceiveSmsVisitedStatus(span.from, span.until)) {
        const std::string noAnswer = _session.NoAnswerReason();
        _c.err << "zelsms: the visited status from " << IsoDateTime(span.from) << " to " << IsoDateTime(span.until)
               << " was not reset ("
               << (noAnswer.empty() ? std::string("the gateway answered False") : noAnswer)
               << "); the next poll asks again over the same span\n";
        return;
      }
      _resets.erase(_resets.begin());
    }
  }

 public:
  // What ends the follower with kOutputLost; FinishOutput says why.
  struct OutputLost {};

 private:
  const Console& _c;
  const GlobalOptions& _g;
  const InboxOptions& _a;
  Session& _session;
  milliseconds _overlap;
  InboxFollowState _state;
  TDateTime _floor = -693'593.0;  // no window starts before --since; by default 1 January of year 1
  std::vector<Span> _resets;      // printed spans not reset yet, in order
  bool _saidNoId = false;
  bool _saidUndated = false;
};

void SayNoAnswer(const Console& c, const Failure& failure, milliseconds wait) {
  c.err << "zelsms: " << failure.what() << "; asking again in " << ShownDuration(wait) << '\n';
}

}  // namespace

int FollowInbox(const Console& c, const GlobalOptions& g, const InboxOptions& a) {
  PollPace pace(*ParseDuration(a.every));
  Session session(c, g, true, true);
  InboxFollower follower(c, g, a, session);
  const StopSignals signals;
  for (;;) {
    milliseconds wait{};
    try {
      if (!follower.Poll(signals)) return kSucceeded;
      if (pace.Failures() > 0) c.err << "zelsms: the gateway answers again\n";
      wait = pace.AfterAnswer();
    } catch (const InboxFollower::OutputLost&) {
      return kOutputLost;
    } catch (const Failure& failure) {
      if (failure.Code() != kNoAnswer) throw;
      if (signals.StopRequested()) return kSucceeded;
      wait = pace.AfterFailure();
      SayNoAnswer(c, failure, wait);
    }
    switch (signals.Wait(wait)) {
      case StopSignals::Waited::Elapsed: break;
      case StopSignals::Waited::Stopped: return kSucceeded;
      case StopSignals::Waited::OutputClosed:
        c.err << "zelsms: standard output was closed\n";
        return kOutputLost;
    }
  }
}

}  // namespace zelsms::cli
