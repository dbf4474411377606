/*
 * Keeps a time made of a real starting instant plus an elapsed amount, which Advance moves by hand
 * and MaybeAdvance moves by itself once enough threads wait. One mutex guards the thread counts,
 * the pending waits and the elapsed time. Entering, leaving, going idle and starting a wait change
 * the counts and then run MaybeAdvance, which marks the waiters that may go on and notifies the
 * condition variable that WaitUntil sleeps on. The replacements for the real sleep functions
 * consult a separate process-wide count kept by Enter and Leave.
 */
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace zelsms::batch::testing {
namespace {

// Engine threads counted on any virtual clock, now.
std::atomic<int> gEngineThreads{0};

}  // namespace

VirtualClock::VirtualClock() : VirtualClock(std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point wall)
    : _start(std::chrono::steady_clock::now()), _wallStart(wall) {}

VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::Now() {
  std::lock_guard lock(_mutex);
  return _start + _elapsed;
}

std::chrono::system_clock::time_point VirtualClock::WallNow() {
  std::lock_guard lock(_mutex);
  return _wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(_elapsed);
}

Clock::Duration VirtualClock::Elapsed() {
  std::lock_guard lock(_mutex);
  return _elapsed;
}

void VirtualClock::Advance(Duration by) {
  std::lock_guard lock(_mutex);
  _elapsed += by;
  for (auto& [until, waiter] : _timed) {
    if (!waiter->woken && until <= _start + _elapsed) Wake(*waiter);
  }
  _moved.notify_all();
}

std::vector<Clock::Duration> VirtualClock::Waits() {
  std::lock_guard lock(_mutex);
  return _waits;
}

void VirtualClock::Wake(Waiter& waiter) {
  waiter.woken = true;
  --_waiting;
}

void VirtualClock::MaybeAdvance() {
  bool woke = false;
  for (auto& [until, waiter] : _timed) {
    if (!waiter->woken && waiter->stop->Requested()) {
      Wake(*waiter);
      woke = true;
    }
  }
  // With three threads entered and two waiting, 2 >= 3 fails and time stands still; the third wait
  // lets it jump. A waiter just woken for its stop also holds time, since it has yet to run.
  if (!woke && _waiting >= _running) {
    const auto earliest = std::find_if(_timed.begin(), _timed.end(), [](const auto& e) { return !e.second->woken; });
    if (earliest != _timed.end()) {
      // The jump goes forward only: a wait for second 3 asked at second 5 is woken with the
      // elapsed time left at 5.
      if (earliest->first > _start + _elapsed) _elapsed = earliest->first - _start;
      for (auto& [until, waiter] : _timed) {
        if (!waiter->woken && until <= _start + _elapsed) Wake(*waiter);
      }
      woke = true;
    }
  }
  if (woke) _moved.notify_all();
}

bool VirtualClock::WaitUntil(TimePoint until, StopToken stop) {
  std::unique_lock lock(_mutex);
  _waits.push_back(until - (_start + _elapsed));
  Waiter me{&stop};
  const auto entry = _timed.emplace(until, &me);
  ++_waiting;
  MaybeAdvance();
  _moved.wait(lock, [&] { return me.woken || _start + _elapsed >= until; });
  // Wake already took a woken waiter out of the count. This covers a wait whose time had passed on
  // entry while other threads were running, so that nobody woke it.
  if (!me.woken) --_waiting;
  _timed.erase(entry);
  return !stop.Requested();
}

void VirtualClock::Enter() {
  std::lock_guard lock(_mutex);
  ++_running;
  ++gEngineThreads;
  MaybeAdvance();
}

void VirtualClock::Leave() {
  std::lock_guard lock(_mutex);
  --_running;
  --gEngineThreads;
  MaybeAdvance();
}

void VirtualClock::BeginIdle() {
  std::lock_guard lock(_mutex);
  ++_waiting;
  MaybeAdvance();
}

void VirtualClock::EndIdle() {
  std::lock_guard lock(_mutex);
  --_waiting;
  MaybeAdvance();  // only for a waiter whose stop came meanwhile: this thread runs now
}

}  // namespace zelsms::batch::testing

// A sleep on the real clock while engine threads run on a virtual one fails the test: the engine must wait on
// the clock it was given. The real functions are found past this executable's.
namespace {

void RefuseRealSleep(const char* how) {
  if (zelsms::batch::testing::gEngineThreads.load() > 0) {
    ADD_FAILURE() << how << " on the real clock while engine threads run on a virtual one";
  }
}

}  // namespace

extern "C" int nanosleep(const struct timespec* duration, struct timespec* left) {
  RefuseRealSleep("nanosleep");
  using Real = int (*)(const struct timespec*, struct timespec*);
  // Looked up once, on the first call. RTLD_NEXT skips this definition, which would otherwise call
  // itself.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "nanosleep"));
  return real(duration, left);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec* duration, struct timespec* left) {
  RefuseRealSleep("clock_nanosleep");
  using Real = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
  return real(clock, flags, duration, left);
}
