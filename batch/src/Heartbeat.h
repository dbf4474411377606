// A sender's heartbeat on a campaign many share: a thread that renews its lease every third
// of it, and frees the rows of senders whose leases lapsed. The sender starts no request once
// it has seen its lease lapse, or has not renewed it for half its length on its own clock
// (a process stopped, a link cut, the time of day jumping: the server's clock may count the
// lease out any moment after that).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "JournalStore.h"
#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

class Heartbeat {
 public:
  // Renewed as it starts, on `clock`'s time. Its thread is one of the run's on the clock.
  Heartbeat(std::unique_ptr<SenderLease> lease, std::chrono::seconds length, Clock& clock);
  // Stops the thread and gives the lease up (Stop).
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Whether a request may start now.
  [[nodiscard]] bool Alive();
  // Whether it has seen the lease lapse in the store's clock (not only gone unrenewed).
  [[nodiscard]] bool Lapsed() const { return _lapsed; }
  // Ends the beat and gives the lease up: the sender's unfinished rows go back to the
  // campaign. Raises what giving it up raised.
  void Stop();

 private:
  void Beat();
  void Loop();

  std::unique_ptr<SenderLease> _lease;
  Clock::Duration _length;
  Clock& _clock;
  std::atomic<bool> _lapsed{false};
  std::atomic<Clock::TimePoint::rep> _renewed;  // the last renewal, on the clock
  StopSource _stop;
  std::mutex _mutex;  // the lease's connection, between the beat and Stop
  std::thread _thread;
  bool _stopped = false;
};

}  // namespace zelsms::batch
