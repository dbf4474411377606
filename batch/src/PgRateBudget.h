// The rate budget of a gateway account, kept in a PostgreSQL schema for every run that sends
// for the account through it, on any machine: one row an account (its gateway's address and
// user name) holds the rate in force, the pause the gateway asked for, and the next free
// slot in the server's clock. Each send takes its slot with one UPDATE that moves the next
// slot on by 1/N from the later of itself and the server's now, so that slots are 1/N apart
// whoever takes them: over any second, no more than N + 1 slots, and with a run's own
// departures at most one more a run. A "too many" that any run hears lowers N in the row,
// and each slot is spaced by the row's N, so all slow at once; good answers climb it again,
// as RateLimiter does in one run's memory.
//
// A run that finds the row unused for a minute starts it afresh at its own cap; one that
// joins runs in progress lowers the cap when its own is lower (none raises it meanwhile):
// the slowest asked for holds while they send together.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Pg.h"
#include "RateBudget.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

class PgRateBudget final : public RateBudget {
 public:
  // On a connection of its own to `uri`, in `schema` (already made and checked), for
  // `account`, with the run's cap (0: none). Slots are waited for on `clock`.
  PgRateBudget(const std::string& uri, const std::string& schema, Account account, double cap, Clock& clock);

  [[nodiscard]] bool Free() const override;
  [[nodiscard]] bool Wait(StopToken stop) override;
  [[nodiscard]] Departure Depart(StopToken stop, Clock::Duration mostWait) override;
  Throttling Throttled(std::optional<std::chrono::seconds> retryAfter) override;
  bool Answered() override;
  [[nodiscard]] double InForce() const override;

  // One slot taken from the account's budget: when it is in the server's clock (seconds
  // since 1970), and how long from now.
  struct Slot {
    double at = 0;
    Clock::Duration in{};
  };
  [[nodiscard]] Slot TakeSlot();

 private:
  // With `_mutex` held: a slot; the account's row made when it is not there (at this run's
  // cap); the row read and locked till the transaction ends.
  [[nodiscard]] Slot Take();
  void Ensure();
  [[nodiscard]] pg::Result Locked();
  struct Budget;  // the account's row
  // Within one transaction, the row under lock: `change` moves it, and it is written back.
  template <typename Change>
  void Follow(Change change);
  // The row's rate and pause as seen now, in this run's clock.
  void See(double rate, double pausedFor);
  // Adds the good answers not told yet, climbs the rate when they allow it, and sees the row.
  void Sync();
  [[nodiscard]] bool Told();

  pg::Connection _connection;
  const Account _account;
  const double _cap;
  Clock& _clock;
  mutable std::mutex _mutex;  // the connection and what follows
  double _rate = 0;  // in force, as last seen
  double _toldRate = 0;  // as last told to the engine
  Clock::TimePoint _pausedUntil{};
  Clock::TimePoint _seen{};    // the row last read
  Clock::TimePoint _synced{};  // the good answers last added to it
  Clock::TimePoint _lastDeparture{};
  std::int64_t _untold = 0;  // good answers not added to the row yet
};

}  // namespace zelsms::batch
