// The engine's time and its stop: every wait of a run or of tracking (the window, a
// back-off, a deferred round, a rate slot, a Retry-After pause, tracking's pace) asks its
// Clock, so that a test can give a clock of its own, and a stop ends any wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <zelsms/DateTime.h>

namespace zelsms::batch {

// A request to stop, made from anywhere, a signal handler included: RequestStop only stores
// a flag and writes a byte to a pipe, and the pipe stays readable from then on, so that any
// number of waits see it at once. One lives as long as the tokens made from it.
class StopSource {
 public:
  StopSource();  // raises std::system_error when no pipe can be made
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  void RequestStop() noexcept;  // async-signal-safe
  [[nodiscard]] bool Requested() const noexcept { return _stopped.load(); }
  // Readable once a stop was requested; never read from.
  [[nodiscard]] int WakeFd() const noexcept { return _read; }

 private:
  std::atomic<bool> _stopped{false};
  int _read = -1;
  int _write = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// What the engine is given to watch; one made with no source never stops. A run adds a
// source of its own (With), so that its waits also end when it halts for its own reasons.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(const StopSource& source) : _sources{&source, nullptr} {}
  // Up to kSources sources in all (a caller's, a front end's second signal, a run's own, a
  // wait's bell): one more is a bug, never a source silently dropped.
  [[nodiscard]] StopToken With(const StopSource& also) const {
    StopToken more = *this;
    for (const StopSource*& slot : more._sources) {
      if (slot == nullptr) {
        slot = &also;
        return more;
      }
    }
    throw std::logic_error("a stop token holds at most " + std::to_string(kSources) + " sources");
  }
  [[nodiscard]] bool Requested() const noexcept {
    for (const StopSource* source : _sources) {
      if (source != nullptr && source->Requested()) return true;
    }
    return false;
  }
  // The pipes to wait on (-1 for none).
  [[nodiscard]] int WakeFd(int k) const noexcept { return _sources[k] != nullptr ? _sources[k]->WakeFd() : -1; }
  static constexpr int kSources = 4;

 private:
  const StopSource* _sources[kSources] = {};
};

// The time a run and tracking go by. The engine tells the clock which of its threads are
// running (Enter before a thread starts, Leave as it ends) and when one is idle, waiting for
// another engine thread's work rather than for a time, so that a clock of a test's can tell
// when all of them wait; the real clock ignores all three.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // For spacing and deadlines; never goes back.
  [[nodiscard]] virtual TimePoint Now() = 0;
  // The time of day, for the window and for what tracking records.
  [[nodiscard]] virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Returns true at `until`, false as soon as `stop` is requested (at once when it is already).
  [[nodiscard]] virtual bool WaitUntil(TimePoint until, StopToken stop) = 0;

  virtual void Enter() {}
  virtual void Leave() {}
  virtual void BeginIdle() {}
  virtual void EndIdle() {}

  [[nodiscard]] bool WaitFor(Duration duration, StopToken stop) { return WaitUntil(Now() + duration, stop); }
  [[nodiscard]] TDateTime Today();  // WallNow() as a TDateTime, in local time
};

// steady_clock and system_clock; its waits sleep in ppoll on the stop's pipe.
[[nodiscard]] Clock& RealClock();

// The clock a plan names, or the real one.
[[nodiscard]] inline Clock& ClockOf(Clock* given) { return given != nullptr ? *given : RealClock(); }

// Counts the calling engine thread as running on `clock` while it lives: made by a thread
// for one it starts (before starting it) and handed to it, or by a thread for itself.
class ClockThread {
 public:
  explicit ClockThread(Clock& clock) : _clock(&clock) { _clock->Enter(); }
  ~ClockThread() {
    if (_clock != nullptr) _clock->Leave();
  }
  ClockThread(ClockThread&& other) noexcept : _clock(other._clock) { other._clock = nullptr; }
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;
  ClockThread& operator=(ClockThread&&) = delete;

 private:
  Clock* _clock;
};

// Counts the calling thread as idle on `clock` while it lives (a join, a wait for room).
class ClockIdle {
 public:
  explicit ClockIdle(Clock& clock) : _clock(clock) { _clock.BeginIdle(); }
  ~ClockIdle() { _clock.EndIdle(); }
  ClockIdle(const ClockIdle&) = delete;
  ClockIdle& operator=(const ClockIdle&) = delete;

 private:
  Clock& _clock;
};

}  // namespace zelsms::batch
