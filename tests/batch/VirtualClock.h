// A clock for in-process engine tests, on which waits take no real time.
//
// Time moves only when every engine thread is waiting on the clock. The engine threads are
// those the engine counts on it (Clock::Enter/Leave: the thread that calls Run or Track, each
// worker, the journal's writer); one waits on the clock while it is in WaitUntil, or idle
// (BeginIdle/EndIdle: the writer with nothing queued, the reader waiting for room in a full
// queue, a thread joining the others). A thread that blocks in any other way (a worker waiting
// for its mark's commit, or for rows) counts as running, and so holds time still. Once all
// wait and at least one waits for a time, time jumps to the earliest time waited for, and
// the threads waiting for it wake; a thread waiting whose stop was requested wakes with false
// and moves nothing.
//
// While engine threads are counted on one, a sleep on the real clock (nanosleep,
// clock_nanosleep, as std::this_thread::sleep_for makes) by any thread of the process fails
// the test: a sender's sleep as much as the engine's. The in-process cases that run on the
// real clock instead are named, with their reasons, beside BatchFixture::time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include <zelsms/batch/Clock.h>

namespace zelsms::batch::testing {

class VirtualClock : public Clock {
 public:
  // Starts at the real time of day, or at `wall` when given.
  VirtualClock();
  explicit VirtualClock(std::chrono::system_clock::time_point wall);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  bool WaitUntil(TimePoint until, StopToken stop) override;
  void Enter() override;
  void Leave() override;
  void BeginIdle() override;
  void EndIdle() override;

  // How far time has moved since the clock was made.
  [[nodiscard]] Duration Elapsed();
  // Moves time by hand, as a test between runs does (a day passes).
  void Advance(Duration by);
  // Every wait asked for, as its length from the moment it was asked.
  [[nodiscard]] std::vector<Duration> Waits();

 private:
  struct Waiter {
    const StopToken* stop;
    bool woken = false;  // counted as running again by the thread that woke it
  };
  // With `_mutex` held: wakes the waiters whose stop was asked for; then, when every engine
  // thread waits, moves time and wakes who is due. A thread woken counts as running from
  // that moment, so that time cannot move twice before it has run.
  void MaybeAdvance();
  void Wake(Waiter& waiter);

  std::mutex _mutex;
  std::condition_variable _moved;
  const TimePoint _start;
  const std::chrono::system_clock::time_point _wallStart;
  Duration _elapsed{};
  std::size_t _running = 0;  // counted engine threads (Enter less Leave)
  std::size_t _waiting = 0;  // of them, or of other threads, in WaitUntil or idle
  std::multimap<TimePoint, Waiter*> _timed;  // the times waited for
  std::vector<Duration> _waits;
};

}  // namespace zelsms::batch::testing
