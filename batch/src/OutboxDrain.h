// One drain of the queue: workers, each on a connection of its own, that claim due rows,
// check them, mark, send and record each, until none is due (a pass) or, with a watcher,
// until stopped (a service), when they wait for a bell or the poll instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>

#include "OutboxState.h"
#include "OutboxWatcher.h"

namespace zelsms::batch {

// What one drain shares among its workers; with a watcher, the workers wait for rows
// instead of ending when none is due (a service).
struct OutboxDrain {
  Outbox::State& state;
  OutboxSenders senders;
  StopSource halt;  // an error of one worker stops the others
  StopToken stop;
  OutboxObserver& observer;
  std::atomic<std::size_t> finished{0};
  std::exception_ptr error;
  std::mutex errorMutex;
  OutboxWatcher* watcher = nullptr;

  OutboxDrain(Outbox::State& s, OutboxSenders senders_, StopToken stop_, OutboxObserver& o)
      : state(s), senders(senders_), stop(stop_.With(halt)), observer(o) {}

  [[nodiscard]] bool WindowShut() const { return UntilOpen().count() > 0; }
  [[nodiscard]] std::chrono::seconds UntilOpen() const {
    const std::optional<DailyWindow>& window = state.plan.window;
    if (!window) return std::chrono::seconds(0);
    return window->UntilOpen(std::chrono::system_clock::to_time_t(state.clock.WallNow()));
  }
  void RateChanged() { observer.RateInForce(state.rate->InForce()); }
  [[nodiscard]] Clock::TimePoint CreditBack() const {
    return Clock::TimePoint(Clock::Duration(state.noSendsBefore.load()));
  }
  [[nodiscard]] bool OutOfCredit() const { return state.clock.Now() < CreditBack(); }
};

// Runs the drain's workers from a thread that is counted on the clock already, and gives the
// rows they finished; raises what stopped one of them (a queue that failed).
std::size_t RunDrain(OutboxDrain& drain);

}  // namespace zelsms::batch
