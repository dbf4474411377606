#include "OutboxDrain.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <zelsms/Utf8Validation.h>
#include <zelsms/MessageLength.h>
#include <zelsms/batch/BatchFile.h>
#include <zelsms/SendOutcome.h>

#include "Recipients.h"
#include "RowIds.h"

namespace zelsms::batch {
namespace {

constexpr int kAttempts = 3;        // as a batch: a send that reached nothing is tried again, twice
constexpr int kMostThrottled = 8;   // "too many" this often in a row: the row waits like a deferred one
constexpr int kMostParts = 255;     // the gateway's bound on one message

// HTTP 429 or 503: the gateway took nothing and asks for fewer sends.
bool Throttled(const Exchange& exchange) {
  const TransportFailure& failure = exchange.failure;
  return exchange.answer.empty() && exchange.notSent.empty() && failure.kind == TransportFailureKind::HttpStatus &&
         (failure.httpStatus == 429 || failure.httpStatus == 503);
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the ids of rows without an app_key begin with.
std::string KeylessPrefix(const OutboxStore& store) { return "zo" + store.QueueToken() + "-"; }

// The whole number that `text` is, if it is one of at most nine digits.
std::optional<std::size_t> Place(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoul(text));
}

// A row of n recipients is sent under key-1 to key-n, so that the key of another row can be
// one of them ("k" of two and "k-1"); the gateway would take the second as a repeat of the
// first, and its recipients would get nothing. Both rows are refused, whichever came first.
std::string IdClash(OutboxStore& store, const OutboxRow& row, std::size_t recipients) {
  if (row.appKey.empty()) return {};
  // The rows without a key go under ids of this form: a key of it could be one of theirs.
  if (row.appKey.rfind(KeylessPrefix(store), 0) == 0) {
    return "the app_key begins as the ids of rows without one do (\"" + KeylessPrefix(store) + "\")";
  }
  const std::size_t dash = row.appKey.rfind('-');
  const std::optional<std::size_t> place =
      dash == std::string::npos ? std::nullopt : Place(row.appKey.substr(dash + 1));
  const std::string base = place ? row.appKey.substr(0, dash) : std::string();
  // Looked up by the unique key, one each: a queue of millions is asked no more for it.
  std::vector<std::string> keys;
  if (place && *place >= 1) keys.push_back(base);
  if (recipients > 1) {
    for (const std::string& id : MessageIds(row.appKey, recipients)) keys.push_back(id);
  }
  if (keys.empty()) return {};
  for (const auto& [key, to] : store.KeysTaken(row.id, keys)) {
    if (key != base || !place) return "the id \"" + key + "\" of one of its recipients is the app_key of another row";
    if (RecipientCount(to) >= std::max<std::size_t>(*place, 2)) {
      return "the app_key \"" + row.appKey + "\" is an id of the row with the app_key \"" + key + "\"";
    }
  }
  return {};
}

// Why a row cannot be sent at all, or empty; `screened` is its recipients as they go.
std::string Unsendable(OutboxDrain& drain, OutboxStore& store, const OutboxRow& row, Screened& screened) {
  // SQLite keeps any bytes in a text column; a NUL would end the text early in one reader
  // and not in another, so that the gateway could get other text than the row holds.
  for (const std::string* text : {&row.recipients, &row.message, &row.appKey, &row.sender}) {
    if (text->find('\0') != std::string::npos) return "the row holds a NUL character";
  }
  // Nor does SQLite check that a text is UTF-8: refused as a batch refuses such a field, not
  // sent as bytes the gateway would read as other characters.
  const std::pair<const char*, const std::string*> texts[] = {
      {"recipients", &row.recipients}, {"message", &row.message}, {"app_key", &row.appKey}, {"sender", &row.sender}};
  for (const auto& [name, text] : texts) {
    if (const auto bad = FindInvalidUtf8(*text)) {
      return std::string("the ") + name + " is not UTF-8 (byte " + std::to_string(*bad + 1) + ")";
    }
  }
  if (!row.unreadable.empty()) return row.unreadable;
  // The gateway splits yourMessageIds at commas: such a key would be two ids there.
  if (row.appKey.find(',') != std::string::npos) return "the app_key has a comma";
  if (Trimmed(row.recipients).empty()) return "no recipient";
  if (MeasureMessage(row.message).segments > kMostParts) {
    return "the message takes more than " + std::to_string(kMostParts) + " parts";
  }
  screened = Screen(row.recipients, *drain.state.numbers, *drain.state.exclusions);
  if (!screened.bad.empty()) return screened.bad;
  if (screened.kept == 0) return "every recipient is on an exclusion list";
  return IdClash(store, row, RecipientCount(screened.to));
}

void Finish(OutboxDrain& drain, OutboxStore& store, const OutboxRow& row, OutboxWrite write, double exchangeSeconds,
            std::chrono::steady_clock::time_point claimed) {
  store.Record(row, write);
  ++drain.finished;
  drain.observer.Finished(write.outcome.state, row.queuedSeconds + SecondsSince(claimed), exchangeSeconds);
}

// Sends one claimed row: tried again while nothing reached the gateway, up to its attempts;
// each try marked first, and only while its claim and lease hold.
void SendRow(OutboxDrain& drain, OutboxStore& store, std::size_t worker, const OutboxRow& row,
             std::chrono::steady_clock::time_point claimed) {
  Outbox::State& state = drain.state;
  Screened screened;
  if (const std::string why = Unsendable(drain, store, row, screened); !why.empty()) {
    return Finish(drain, store, row, Written({RowState::Refused, std::nullopt, {}, {}, why}, row.attempts), 0, claimed);
  }
  Row sending;
  sending.row = static_cast<std::size_t>(row.id);
  sending.to = screened.to;
  sending.dropped = screened.dropped;
  sending.message = row.message;
  sending.sender = row.sender.empty() ? state.plan.sender : row.sender;
  // The application's key is its idempotency key at the gateway too; a row without one is
  // sent under an id the queue never gives twice.
  sending.id = row.appKey.empty() ? KeylessPrefix(store) + std::to_string(row.id) : row.appKey;
  const Kept kept = KeptOf(sending);
  sending.to = kept.to;
  Sender& sender = row.ptp.value_or(state.plan.ptp) ? drain.senders.pointToPoint : drain.senders.group;
  RateBudget& rate = *state.rate;
  int attempts = row.attempts;
  int throttled = 0;
  while (attempts < kAttempts) {
    const RowState before = attempts == 0 ? RowState::Pending : RowState::Failed;
    if (drain.stop.Requested() || drain.WindowShut() || drain.OutOfCredit() || !rate.Wait(drain.stop)) {
      return store.Release(row);
    }
    const auto marking = std::chrono::steady_clock::now();
    if (!store.MarkSending(row)) return;  // the claim or the lease is gone: another service has the row
    // A marked row waits no longer than its mark took, the time a crash could catch it in anyway.
    const auto mostWait = std::max<Clock::Duration>(std::chrono::steady_clock::now() - marking,
                                                    std::chrono::milliseconds(1));
    const RateBudget::Departure departure = rate.Depart(drain.stop, mostWait);
    if (departure != RateBudget::Departure::Now) {
      store.Record(row, Written({before, std::nullopt, {}, {}, "not sent yet"}, attempts, true));
      if (departure == RateBudget::Departure::Stopped) return store.Release(row);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const Exchange exchange = sender.Send(sending, kept.ids, worker);
    const double exchangeSeconds = SecondsSince(started);
    const RowOutcome outcome = Classify(exchange, kept.count);
    if (AccountRefused(exchange)) {
      // No row of the account can go until the account is set right: this one waits, pending,
      // and the service stops, as a batch does.
      store.Record(row, Written(outcome, attempts));
      state.accountRefused = true;
      drain.halt.RequestStop();
      return;
    }
    // Each outcome is written before the rate hears of it: a shared budget is a database
    // write too, and one that fails must not lose an answer the gateway gave.
    if (Throttled(exchange)) {
      // Nothing was taken: sent again once the rate allows, and not one of its attempts.
      const bool again = ++throttled < kMostThrottled;
      if (again) {
        store.Record(row, Written(outcome, attempts, true));
      } else {
        RowOutcome later = outcome;
        later.state = RowState::Deferred;
        Finish(drain, store, row, Written(later, attempts, false, state.plan.deferredWait), exchangeSeconds, claimed);
      }
      if (rate.Throttled(exchange.failure.retryAfter).rateChanged) drain.RateChanged();
      if (again) continue;
      return;
    }
    throttled = 0;
    const auto heard = [&] {
      if (!exchange.answer.empty() && rate.Answered()) drain.RateChanged();
    };
    ++attempts;
    OutboxWrite write = Written(outcome, attempts);
    if (outcome.state == RowState::Failed && attempts < kAttempts) {
      write.keepClaim = true;
      store.Record(row, write);
      heard();
      (void)state.clock.WaitFor(std::chrono::milliseconds(200 << attempts), drain.stop);
      continue;
    }
    if (outcome.status && StopsFurtherSends(static_cast<TSmsReturn>(*outcome.status))) {
      const Clock::TimePoint back = state.clock.Now() + state.plan.deferredWait;
      state.noSendsBefore = back.time_since_epoch().count();
    }
    if (outcome.state == RowState::Deferred) {
      write.dueIn = state.plan.deferredWait;
      write.attempts = attempts - 1;  // "not now" takes nothing: the row keeps its attempts
    }
    if (outcome.state == RowState::Sent) write.recipients = Split(kept.to);
    Finish(drain, store, row, write, exchangeSeconds, claimed);
    return heard();
  }
}

void Work(OutboxDrain& drain, std::size_t worker, ClockThread running) {
  (void)running;
  OutboxStore& store = *drain.state.workers.at(worker);
  Clock& clock = drain.state.clock;
  try {
    while (!drain.stop.Requested()) {
      if (drain.WindowShut()) {
        if (drain.watcher == nullptr) break;
        // Asked again a minute on at most: the time of day may jump meanwhile.
        (void)clock.WaitFor(std::min<Clock::Duration>(drain.UntilOpen(), std::chrono::minutes(1)), drain.stop);
        continue;
      }
      if (drain.OutOfCredit()) {
        if (drain.watcher == nullptr) break;
        (void)clock.WaitUntil(drain.CreditBack(), drain.stop);
        continue;
      }
      // Taken before the claim, so that an insert after it rings this bell.
      const std::shared_ptr<StopSource> bell = drain.watcher ? drain.watcher->Bell() : nullptr;
      const std::vector<OutboxRow> rows = store.Claim(drain.state.plan.claimAtOnce);
      if (rows.empty()) {
        if (!bell) break;
        (void)clock.WaitFor(drain.state.plan.every, drain.stop.With(*bell));
        continue;
      }
      drain.observer.Claimed(rows.size());
      const auto claimed = std::chrono::steady_clock::now();
      for (const OutboxRow& row : rows) {
        if (drain.stop.Requested() || drain.WindowShut() || drain.OutOfCredit()) {
          store.Release(row);
          continue;
        }
        SendRow(drain, store, worker, row, claimed);
      }
    }
  } catch (...) {
    std::lock_guard lock(drain.errorMutex);
    if (!drain.error) drain.error = std::current_exception();
    drain.state.Identity().writable = false;
    drain.halt.RequestStop();
  }
}

}  // namespace

std::size_t RunDrain(OutboxDrain& drain) {
  Outbox::State& s = drain.state;
  s.accountRefused = false;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < s.plan.parallel; ++k) {
    ClockThread running(s.clock);
    threads.emplace_back(Work, std::ref(drain), k, std::move(running));
  }
  {
    const ClockIdle joining(s.clock);
    for (std::thread& thread : threads) thread.join();
  }
  if (drain.error) std::rethrow_exception(drain.error);
  s.Identity().writable = true;
  return drain.finished;
}

}  // namespace zelsms::batch
