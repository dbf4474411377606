#include "InboxFollow.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include <zelsms/Answers.h>

#include "Duration.h"
#include "Failure.h"
#include "FollowWait.h"
#include "Input.h"
#include "InboxFollowState.h"
#include "ReceivedMessageText.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using std::chrono::milliseconds;

TDateTime Days(milliseconds duration) { return static_cast<double>(duration.count()) / 86'400'000.0; }

// A gateway may write a receive date to the second while it compares windows to the
// millisecond (12:00:00.700 answered as 12:00:00): an id is kept a second longer than its
// date says, so that it is still known when the next window brings it back.
constexpr milliseconds kDateRounding{1'000};

class InboxFollower {
 public:
  InboxFollower(const GlobalOptions& g, const InboxOptions& a, Session& session)
      : _g(g), _a(a), _session(session), _overlap(*ParseDuration(a.overlap)) {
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
    if (!a.state.empty()) SaveInboxFollowState(a.state, _state);
  }

  // One window asked for, its new messages printed and recorded. False when stopped (the
  // answer then is dropped unprinted: the next run asks for it again).
  [[nodiscard]] bool Poll(const FollowSignals& signals) {
    const TDateTime now = Now();
    const TDateTime from = _state.from;
    const TDateTime until = now + Days(_overlap);
    const std::string answer = _session.Client().GetReceiveSms(from, until);
    if (signals.StopRequested()) return false;
    const auto messages = _session.Read(answer, ParseReceivedMessages);
    PrintNew(messages);
    // From this clock, not from the last window: a clock set back (the end of summer time)
    // then asks again for the hour it repeats, printing some messages twice rather than
    // losing those received in that hour the second time.
    _state.from = std::max(_floor, now - Days(_overlap));
    Forget();
    if (!_a.state.empty()) SaveInboxFollowState(_a.state, _state);
    if (_a.reset && !messages.empty()) Reset(from, until);
    return true;
  }

 private:
  void PrintNew(const std::vector<GetReceiveSmsModel>& messages) {
    for (const GetReceiveSmsModel& m : messages) {
      if (!_state.printed.emplace(m.Id, m.ReceiveDate).second) continue;
      if (_g.json) {
        std::cout << ReceivedMessageJson(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
      } else {
        std::cout << ReceivedMessageLine(m) << '\n';
      }
    }
    // Printed before it is recorded: a crash in between prints these again on a restart
    // (at least once), rather than never (at most once).
    std::cout.flush();
    if (!std::cout.good()) throw OutputLost();
  }

  // Ids that no later window can bring back.
  void Forget() {
    const TDateTime oldest = _state.from - Days(kDateRounding);
    for (auto it = _state.printed.begin(); it != _state.printed.end();) {
      it = it->second < oldest ? _state.printed.erase(it) : std::next(it);
    }
  }

  void Reset(TDateTime from, TDateTime until) {
    if (_session.Client().ResetReceiveSmsVisitedStatus(from, until)) return;
    std::cerr << "zelsms: the gateway did not reset the visited status of the window just printed; "
                 "the next window asks again\n";
  }

 public:
  // What ends the follower with kOutputLost; FinishOutput says why.
  struct OutputLost {};

 private:
  const GlobalOptions& _g;
  const InboxOptions& _a;
  Session& _session;
  milliseconds _overlap;
  InboxFollowState _state;
  TDateTime _floor = -693'593.0;  // no window starts before --since; by default 1 January of year 1
};

void SayNoAnswer(const Failure& failure, milliseconds wait) {
  std::cerr << "zelsms: " << failure.what() << "; asking again in " << ShownDuration(wait) << '\n';
}

}  // namespace

int FollowInbox(const GlobalOptions& g, const InboxOptions& a) {
  PollPace pace(*ParseDuration(a.every));
  Session session(g, true);
  InboxFollower follower(g, a, session);
  const FollowSignals signals;
  for (;;) {
    milliseconds wait{};
    try {
      if (!follower.Poll(signals)) return kSucceeded;
      if (pace.Failures() > 0) std::cerr << "zelsms: the gateway answers again\n";
      wait = pace.AfterAnswer();
    } catch (const InboxFollower::OutputLost&) {
      return kOutputLost;
    } catch (const Failure& failure) {
      if (failure.Code() != kNoAnswer) throw;
      if (signals.StopRequested()) return kSucceeded;
      wait = pace.AfterFailure();
      SayNoAnswer(failure, wait);
    }
    switch (signals.Wait(wait)) {
      case FollowSignals::Waited::Elapsed: break;
      case FollowSignals::Waited::Stopped: return kSucceeded;
      case FollowSignals::Waited::OutputClosed:
        std::cerr << "zelsms: standard output was closed\n";
        return kOutputLost;
    }
  }
}

}  // namespace zelsms::cli
