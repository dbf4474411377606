// The pace every send of a run takes its turn from: a slot before a row is marked, a
// departure once its mark is on disk, and what the gateway made of each send, which moves the
// rate in force. One run keeps it to itself (RateLimiter); runs that send for one gateway
// account through one database share it there (PgRateBudget), so that together they keep to
// one rate and one "too many" slows them all.
#pragma once

#include <chrono>
#include <optional>

#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

class RateBudget {
 public:
  virtual ~RateBudget() = default;

  // Whether a send may leave at once: no rate in force and no pause.
  [[nodiscard]] virtual bool Free() const = 0;
  // Waits for the next free slot; returns false without waiting it out once `stop` is
  // requested.
  [[nodiscard]] virtual bool Wait(StopToken stop) = 0;
  // Called once a row's mark is on disk, right before it leaves: a mark that took long must
  // not let two sends leave together, so departures are at least 1/N s apart as well. A
  // marked row must not sit through a wait, so one longer than `mostWait` (a pause the
  // gateway asked for meanwhile, or the spacing after a slow commit) is not waited out here:
  // Later, and the caller waits for a slot again with the mark taken back.
  enum class Departure { Now, Later, Stopped };
  [[nodiscard]] virtual Departure Depart(StopToken stop, Clock::Duration mostWait) = 0;

  // What a "too many" answer did: whether the rate in force changed, and the pause it began
  // or made longer by a second or more, from now (none when it asked for none, or for no
  // longer than the pause in force), at most kMostRetryAfter.
  struct Throttling {
    bool rateChanged = false;
    std::optional<std::chrono::seconds> pauseBegun;
  };
  virtual Throttling Throttled(std::optional<std::chrono::seconds> retryAfter) = 0;
  // What a good answer did: true when the rate in force changed.
  virtual bool Answered() = 0;
  // The rate in force, sends a second; 0: none.
  [[nodiscard]] virtual double InForce() const = 0;
};

}  // namespace zelsms::batch
