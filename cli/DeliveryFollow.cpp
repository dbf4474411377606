#include "DeliveryFollow.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>

#include <zelsms/Answers.h>
#include <zelsms/DeliveryClass.h>
#include <zelsms/batch/Track.h>

#include "Duration.h"
#include "Failure.h"
#include "FollowWait.h"
#include "StopSignals.h"
#include "StoppablePoll.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Tracked {
  std::int64_t zelId = 0;
  std::optional<std::uint8_t> value;  // the last state printed; none before the first
  DeliveryClass deliveryClass = DeliveryClass::Pending;
};

// Thrown when standard output no longer takes what is written. It is not a Failure, so the retry
// branch of FollowDelivery cannot take it for a gateway that gave no answer.
struct OutputLost {};

void PrintChange(const Console& c, const GlobalOptions& g, const Tracked& t) {
  const auto status = static_cast<TSmsStatus>(*t.value);
  const std::string_view name = NameOf(status);
  if (g.json) {
    nlohmann::ordered_json line = {{"zelId", t.zelId},
                                   {"status", *t.value},
                                   {"statusName", name.empty() ? nlohmann::ordered_json(nullptr) : name},
                                   {"delivery", NameOf(t.deliveryClass)}};
    c.out << line.dump() << '\n';
  } else {
    c.out << t.zelId << ' ' << (name.empty() ? std::to_string(*t.value) : std::string(name)) << ' '
          << NameOf(t.deliveryClass) << '\n';
  }
}

class DeliveryFollower {
 public:
  DeliveryFollower(const Console& c, const GlobalOptions& g, Session& session, const std::vector<std::int64_t>& zelIds)
      : _c(c), _g(g), _session(session), _start(Clock::now()) {
    // An id given twice is followed once.
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : zelIds) {
      if (seen.insert(id).second) _tracked.push_back({id, std::nullopt, DeliveryClass::Pending});
    }
  }

  // Asks about every id whose state is not final yet; prints what changed. False when
  // stopped: the request in flight is cancelled, and nothing more is printed.
  [[nodiscard]] bool Poll(const StopSignals& signals) {
    std::vector<Tracked*> open;
    for (Tracked& t : _tracked) {
      // The pointers stay valid because _tracked no longer grows once the constructor is done.
      if (!IsFinal(t.deliveryClass)) open.push_back(&t);
    }
    // With 250 open ids the requests take ids 0 to 99, 100 to 199 and 200 to 249. If a later one
    // fails, what the earlier ones recorded is kept, so the retry prints none of it again.
    for (std::size_t first = 0; first < open.size(); first += kIdsPerRequest) {
      const std::size_t end = std::min(open.size(), first + kIdsPerRequest);
      if (!Ask(signals, {open.begin() + static_cast<std::ptrdiff_t>(first), open.begin() + static_cast<std::ptrdiff_t>(end)})) {
        return false;
      }
    }
    return true;
  }

  [[nodiscard]] std::size_t OpenCount() const {
    return static_cast<std::size_t>(
        std::count_if(_tracked.begin(), _tracked.end(), [](const Tracked& t) { return !IsFinal(t.deliveryClass); }));
  }
  [[nodiscard]] std::size_t Count() const { return _tracked.size(); }

 private:
  bool Ask(const StopSignals& signals, const std::vector<Tracked*>& some) {
    std::string joined;
    for (const Tracked* t : some) joined += (joined.empty() ? "" : ",") + std::to_string(t->zelId);
    const std::optional<std::string> answer =
        PollUnlessStopped(_session, signals, [&](AsyncCallback<std::string> done, RequestHandle* handle) {
          _session.Async().GetSmsDelivery(joined, std::move(done), handle);
        });
    if (!answer || signals.StopRequested()) return false;
    const auto states = _session.Read(*answer, ParseDeliveryStates);
    if (const auto mismatch = batch::StateCountMismatch(states.size(), some.size())) {
      throw Failure(kUnreadable, *mismatch);
    }
    const auto age = std::chrono::duration_cast<milliseconds>(Clock::now() - _start);
    for (std::size_t i = 0; i < some.size(); ++i) {
      Tracked& t = *some[i];
      const DeliveryClass now = DeliveryClassOf(static_cast<TSmsStatus>(states[i].value), age);
      if (t.value == states[i].value && t.deliveryClass == now) continue;
      t.value = states[i].value;
      t.deliveryClass = now;
      PrintChange(_c, _g, t);
    }
    _c.out.flush();
    if (!_c.out.good()) throw OutputLost();
    return true;
  }

  const Console& _c;
  const GlobalOptions& _g;
  Session& _session;
  Clock::time_point _start;
  std::vector<Tracked> _tracked;
};

}  // namespace

int FollowDelivery(const Console& c, const GlobalOptions& g, const DeliveryOptions& a,
                   const std::vector<std::int64_t>& zelIds) {
  PollPace pace(*ParseDuration(a.every));
  const milliseconds giveUpAfter = *ParseDuration(a.giveUpAfter);
  Session session(c, g, true, true);
  DeliveryFollower follower(c, g, session, zelIds);
  const Clock::time_point giveUpAt = Clock::now() + giveUpAfter;
  const StopSignals signals;
  for (;;) {
    milliseconds wait{};
    try {
      if (!follower.Poll(signals)) return kSucceeded;
      if (pace.Failures() > 0) c.err << "zelsms: the gateway answers again\n";
      wait = pace.AfterAnswer();
    } catch (const OutputLost&) {
      return kOutputLost;
    } catch (const Failure& failure) {
      if (failure.Code() != kNoAnswer) throw;
      if (signals.StopRequested()) return kSucceeded;
      wait = pace.AfterFailure();
      c.err << "zelsms: " << failure.what() << "; asking again in " << ShownDuration(wait) << '\n';
    }
    if (follower.OpenCount() == 0) return kSucceeded;
    if (signals.StopRequested()) return kSucceeded;
    const auto left = std::chrono::duration_cast<milliseconds>(giveUpAt - Clock::now());
    if (left.count() <= 0) {
      c.err << "zelsms: gave up after " << ShownDuration(giveUpAfter) << ": " << follower.OpenCount() << " of "
            << follower.Count() << " states are not final\n";
      return kGaveUp;
    }
    switch (signals.Wait(std::min(wait, left))) {
      case StopSignals::Waited::Elapsed: break;
      case StopSignals::Waited::Stopped: return kSucceeded;
      case StopSignals::Waited::OutputClosed:
        c.err << "zelsms: standard output was closed\n";
        return kOutputLost;
    }
  }
}

}  // namespace zelsms::cli
