#include "PgRateBudget.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <utility>

#include "AccountKey.h"
#include "RateFollow.h"
#include "RateLimiter.h"

namespace zelsms::batch {
namespace {

using Seconds = std::chrono::duration<double>;

// The row as seen is trusted this long: a run with no rate in force asks again no more
// often, and adds its good answers this often.
constexpr auto kFresh = std::chrono::milliseconds(100);
// A budget no run used for this long is started afresh by the next: a gateway's "too many"
// of long ago says little of now, and a pause is over by then.
constexpr double kIdleAfter = 60;

std::string Real(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(17) << value;
  return text.str();
}

Clock::Duration Of(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(Seconds(std::max(0.0, seconds)));
}

double Gap(double rate) { return rate > 0 ? 1 / rate : 0; }

}  // namespace

// The account's row, in the server's seconds since 1970.
struct PgRateBudget::Budget {
  double cap = 0, rate = 0, knee = 0, pausedUntil = 0, pauseEnded = 0, lastIncrease = 0, used = 0, now = 0;
  std::optional<double> lastDecrease;
  // The good answers of the server's second `second`, and of the one before it.
  std::int64_t second = 0;
  double answers = 0, answersBefore = 0;

  void Add(std::int64_t count) {
    const auto current = static_cast<std::int64_t>(std::floor(now));
    if (current != second) {
      answersBefore = current == second + 1 ? answers : 0;
      answers = 0;
      second = current;
    }
    answers += static_cast<double>(count);
  }
  // The good answers of the last second: the one before this counts for the part of it
  // that is still within a second of now.
  [[nodiscard]] double LastSecond() const { return answersBefore * (1 - (now - std::floor(now))) + answers; }
};

PgRateBudget::PgRateBudget(const std::string& uri, const std::string& schema, Account account, double cap,
                           Clock& clock)
    : _connection(uri), _account(AccountKey(account)), _cap(cap), _clock(clock) {
  _connection.Execute("SELECT set_config('search_path', $1, false)", {"\"" + schema + "\""},
                      StorageError::When::Opening);
  // A slot is worth nothing once its moment has passed, and one lost with the server is
  // taken again from the server's now: the budget's commits need not wait for the disk,
  // which would add a sync to every send.
  _connection.Execute("SET synchronous_commit = off", {}, StorageError::When::Opening);
  std::lock_guard lock(_mutex);
  Ensure();
  Follow([&](Budget& b) {
    if (b.now - b.used > kIdleAfter) {
      const double now = b.now;
      b = Budget{};
      b.cap = b.rate = cap;
      b.now = b.pausedUntil = b.pauseEnded = b.lastIncrease = b.used = now;
    } else if (cap > 0 && (b.cap == 0 || cap < b.cap)) {
      b.cap = cap;
      if (b.rate == 0 || b.rate > cap) b.rate = cap;
    }
  });
  _toldRate = _rate;
}

void PgRateBudget::Ensure() {
  _connection.Execute("INSERT INTO rate_budgets (gateway, username, cap, rate, next_slot, paused_until, pause_ended, "
                      "last_increase, used) SELECT $1, $2, $3, $3, t, t, t, t, t FROM clock_timestamp() AS t "
                      "ON CONFLICT DO NOTHING",
                      {_account.gateway, _account.user, Real(_cap)});
}

pg::Result PgRateBudget::Locked() {
  return _connection.Execute(
      "SELECT cap, rate, knee, extract(epoch FROM paused_until)::float8, extract(epoch FROM pause_ended)::float8, "
      "extract(epoch FROM last_increase)::float8, extract(epoch FROM used)::float8, second, answers, answers_before, "
      "extract(epoch FROM clock_timestamp())::float8, extract(epoch FROM last_decrease)::float8 "
      "FROM rate_budgets WHERE gateway = $1 AND username = $2 FOR UPDATE",
      {_account.gateway, _account.user});
}

template <typename Change>
void PgRateBudget::Follow(Change change) {
  pg::Transaction transaction(_connection);
  pg::Result found = Locked();
  if (found.Rows() == 0) {
    // Removed by hand while runs send: made again, at this run's cap.
    Ensure();
    found = Locked();
  }
  if (found.Rows() == 0) throw StorageError(StorageError::When::Writing, _connection.Name(), "no rate budget");
  Budget b;
  b.cap = found.Real(0, 0);
  b.rate = found.Real(0, 1);
  b.knee = found.Real(0, 2);
  b.pausedUntil = found.Real(0, 3);
  b.pauseEnded = found.Real(0, 4);
  b.lastIncrease = found.Real(0, 5);
  b.used = found.Real(0, 6);
  b.second = found.Integer(0, 7);
  b.answers = found.Real(0, 8);
  b.answersBefore = found.Real(0, 9);
  b.now = found.Real(0, 10);
  if (!found.IsNull(0, 11)) b.lastDecrease = found.Real(0, 11);
  change(b);
  _connection.Execute(
      "UPDATE rate_budgets SET cap = $3, rate = $4, knee = $5, paused_until = to_timestamp($6), "
      "pause_ended = to_timestamp($7), last_increase = to_timestamp($8), second = $9, answers = $10, "
      "answers_before = $11, last_decrease = to_timestamp($12), used = clock_timestamp() "
      "WHERE gateway = $1 AND username = $2",
      {_account.gateway, _account.user, Real(b.cap), Real(b.rate), Real(b.knee), Real(b.pausedUntil),
       Real(b.pauseEnded), Real(b.lastIncrease), std::to_string(b.second), Real(b.answers), Real(b.answersBefore),
       b.lastDecrease ? pg::Value(Real(*b.lastDecrease)) : pg::Value()});
  transaction.Commit();
  See(b.rate, b.pausedUntil - b.now);
}

void PgRateBudget::See(double rate, double pausedFor) {
  _seen = _clock.Now();
  _rate = rate;
  _pausedUntil = _seen + Of(pausedFor);
}

bool PgRateBudget::Told() {
  const bool changed = _rate != _toldRate;
  _toldRate = _rate;
  return changed;
}

void PgRateBudget::Sync() {
  _synced = _clock.Now();
  const std::int64_t untold = std::exchange(_untold, 0);
  Follow([&](Budget& b) {
    b.Add(untold);
    // Only good answers climb the rate, and not while the gateway's pause lasts.
    if (untold == 0 || b.rate <= 0 || b.now - b.lastIncrease < follow::kClimbEvery || b.now < b.pausedUntil) return;
    const double step = b.now - b.lastIncrease;
    b.lastIncrease = b.now;
    b.rate = follow::Climbed(b.rate, b.knee, b.cap, step);
  });
}

PgRateBudget::Slot PgRateBudget::TakeSlot() {
  std::lock_guard lock(_mutex);
  return Take();
}

PgRateBudget::Slot PgRateBudget::Take() {
  // Spaced by the row's own rate, so that a decrease any run made holds from the next slot on;
  // a slot not taken in time is not saved up: after a pause the pace starts again from now.
  const auto take = [&] {
    return _connection.Execute(
        "UPDATE rate_budgets SET next_slot = greatest(next_slot, clock_timestamp(), paused_until) + "
        "CASE WHEN rate > 0 THEN 1 / rate ELSE 0 END * interval '1 second', used = clock_timestamp() "
        "WHERE gateway = $1 AND username = $2 "
        "RETURNING extract(epoch FROM next_slot)::float8, rate, extract(epoch FROM paused_until)::float8, "
        "extract(epoch FROM clock_timestamp())::float8",
        {_account.gateway, _account.user});
  };
  pg::Result taken = take();
  if (taken.Rows() == 0) {
    Ensure();  // removed by hand while runs send
    taken = take();
  }
  if (taken.Rows() == 0) throw StorageError(StorageError::When::Writing, _connection.Name(), "no rate budget");
  const double rate = taken.Real(0, 1);
  const double now = taken.Real(0, 3);
  Slot slot;
  slot.at = taken.Real(0, 0) - Gap(rate);
  slot.in = Of(slot.at - now);
  See(rate, taken.Real(0, 2) - now);
  return slot;
}

bool PgRateBudget::Free() const {
  std::lock_guard lock(_mutex);
  return _rate == 0 && _pausedUntil <= _clock.Now();
}

double PgRateBudget::InForce() const {
  std::lock_guard lock(_mutex);
  return _rate;
}

bool PgRateBudget::Wait(StopToken stop) {
  Clock::TimePoint until;
  {
    std::lock_guard lock(_mutex);
    if (_rate == 0 && _pausedUntil <= _clock.Now()) {
      if (_clock.Now() - _seen < kFresh) return !stop.Requested();
      Sync();  // another run may have heard "too many" meanwhile
      if (_rate == 0 && _pausedUntil <= _clock.Now()) return !stop.Requested();
    }
    until = _clock.Now() + Take().in;
  }
  return _clock.WaitUntil(until, stop);
}

RateBudget::Departure PgRateBudget::Depart(StopToken stop, Clock::Duration mostWait) {
  Clock::TimePoint at;
  {
    std::lock_guard lock(_mutex);
    const Clock::TimePoint now = _clock.Now();
    if (_pausedUntil > now) return Departure::Later;
    if (_rate == 0) return stop.Requested() ? Departure::Stopped : Departure::Now;
    // This run's own departures, as RateLimiter spaces them: the budget's slots hold the
    // account's pace, and this keeps a slow mark from sending two of this run's together.
    at = std::max(_lastDeparture + Of(Gap(_rate)), now);
    if (at - now > mostWait) return Departure::Later;
    _lastDeparture = at;
  }
  return _clock.WaitUntil(at, stop) ? Departure::Now : Departure::Stopped;
}

RateBudget::Throttling PgRateBudget::Throttled(std::optional<std::chrono::seconds> retryAfter) {
  std::lock_guard lock(_mutex);
  const std::int64_t untold = std::exchange(_untold, 0);
  Throttling throttling;
  Follow([&](Budget& b) {
    if (b.pausedUntil <= b.now) b.pauseEnded = std::max(b.pauseEnded, b.pausedUntil);
    b.Add(untold);
    // What the gateway took over the last second, or since the last pause ended.
    const double window = b.now - std::max(b.now - 1, b.pauseEnded);
    if (retryAfter && retryAfter->count() > 0) {
      // Compared in seconds before converting: a gateway may write any number.
      const std::chrono::seconds wait = std::min(*retryAfter, kMostRetryAfter);
      // The answers of the sends in flight when it began, of any run, belong to the same pause;
      // one that asks for a second or more beyond its end makes it longer, which is told too.
      const auto asked = static_cast<double>(wait.count());
      if (b.pausedUntil <= b.now || b.now + asked - b.pausedUntil >= 1) throttling.pauseBegun = wait;
      b.pausedUntil = std::max(b.pausedUntil, b.now + asked);
    }
    // One overload answers several sends, of any run, at once.
    if (b.lastDecrease && b.now - *b.lastDecrease < follow::kOneDecreaseIn) return;
    b.lastDecrease = b.now;
    b.lastIncrease = b.now;
    const follow::Lowered lowered = follow::Lower(b.rate, b.LastSecond(), window);
    b.knee = lowered.knee;
    b.rate = lowered.rate;
  });
  throttling.rateChanged = Told();
  return throttling;
}

bool PgRateBudget::Answered() {
  std::lock_guard lock(_mutex);
  ++_untold;
  // Not with every slot taken: under a rate, slots may come far more often than this.
  if (_clock.Now() - _synced >= kFresh) Sync();
  return Told();
}

}  // namespace zelsms::batch
