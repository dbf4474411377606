// The outbox service: workers that claim, check, mark, send and record rows, a heartbeat
// that keeps the lease, a watcher that turns an insert's wake-up into a bell, and delivery
// tracking between passes.
#include "zelsms/batch/Outbox.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include <zelsms/Answers.h>
#include <zelsms/DeliveryClass.h>
#include <zelsms/IdList.h>
#include <zelsms/MessageLength.h>
#include <zelsms/SendOutcome.h>

#include "Exclusions.h"
#include "NumbersModule.h"
#include "OutboxStore.h"
#include "RateLimiter.h"
#include "RateShare.h"
#include "Recipients.h"
#include "zelsms/batch/Delivery.h"
#include "zelsms/batch/Errors.h"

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

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string MadeServiceName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(::getpid());
}

}  // namespace

struct Outbox::State {
  explicit State(const OutboxPlan& p) : plan(p), clock(ClockOf(p.clock)) {}

  OutboxPlan plan;
  Clock& clock;
  std::unique_ptr<OutboxStore> main;  // the registration's, and the heartbeat's
  std::mutex mainMutex;
  std::vector<std::unique_ptr<OutboxStore>> workers;
  std::unique_ptr<OutboxStore> side;  // Depth, from other threads
  std::mutex sideMutex;
  std::unique_ptr<OutboxStore> tracking;
  std::unique_ptr<Numbers> numbers;
  std::unique_ptr<Exclusions> exclusions;
  std::unique_ptr<RateLimiter> rate;
  std::unique_ptr<RateShare> share;  // the account's rate, shared with the queue's other services
  std::atomic<bool> accountRefused{false};

  [[nodiscard]] OutboxIdentity& Identity() { return main->Identity(); }
};

namespace {

// Rings a fresh bell each time the queue's descriptor becomes readable, until stopped.
class Watcher {
 public:
  Watcher(OutboxStore& store, StopToken stop) : _store(store), _stop(stop), _bell(std::make_shared<StopSource>()) {
    _fd = _store.WakeFd();
    if (_fd >= 0) _thread = std::thread([this] { Run(); });
  }
  ~Watcher() {
    _done.RequestStop();
    if (_thread.joinable()) _thread.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  [[nodiscard]] std::shared_ptr<StopSource> Bell() {
    std::lock_guard lock(_mutex);
    return _bell;
  }

 private:
  void Run() {
    while (!_stop.Requested() && !_done.Requested()) {
      pollfd fds[2 + StopToken::kSources] = {{_fd, POLLIN, 0}, {_done.WakeFd(), POLLIN, 0}};
      nfds_t count = 2;
      for (int k = 0; k < StopToken::kSources; ++k) {
        if (_stop.WakeFd(k) >= 0) fds[count++] = {_stop.WakeFd(k), POLLIN, 0};
      }
      // A second at most, so that a descriptor that changed (a listening connection made
      // again) is taken up.
      if (::poll(fds, count, 1000) <= 0) {
        _fd = SafeFd();
        continue;
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      try {
        _store.Drain();
      } catch (const std::exception&) {
        // The poll covers what a lost listener misses; it is made again below.
      }
      {
        std::lock_guard lock(_mutex);
        _bell->RequestStop();
        _bell = std::make_shared<StopSource>();
      }
      _fd = SafeFd();
    }
  }
  int SafeFd() {
    try {
      return _store.WakeFd();
    } catch (const std::exception&) {
      return -1;
    }
  }

  OutboxStore& _store;
  StopToken _stop;
  StopSource _done;
  std::mutex _mutex;
  std::shared_ptr<StopSource> _bell;
  int _fd = -1;
  std::thread _thread;
};

// What one drain shares among its workers; with a watcher, the workers wait for rows
// instead of ending when none is due (a service).
struct Drain {
  Outbox::State& state;
  OutboxSenders senders;
  StopSource halt;  // an error of one worker stops the others
  StopToken stop;
  OutboxObserver& observer;
  std::atomic<std::size_t> finished{0};
  std::exception_ptr error;
  std::mutex errorMutex;
  Watcher* watcher = nullptr;

  Drain(Outbox::State& s, OutboxSenders senders_, StopToken stop_, OutboxObserver& o)
      : state(s), senders(senders_), stop(stop_.With(halt)), observer(o) {}

  [[nodiscard]] bool WindowShut() const { return UntilOpen().count() > 0; }
  [[nodiscard]] std::chrono::seconds UntilOpen() const {
    const std::optional<DailyWindow>& window = state.plan.window;
    if (!window) return std::chrono::seconds(0);
    return window->UntilOpen(std::chrono::system_clock::to_time_t(state.clock.WallNow()));
  }
  void RateChanged() { observer.RateInForce(state.rate->InForce()); }
};

// Why a row cannot be sent at all, or empty; `screened` is its recipients as they go.
std::string Unsendable(Drain& drain, const OutboxRow& row, Screened& screened) {
  if (Trimmed(row.recipients).empty()) return "no recipient";
  if (MeasureMessage(row.message).segments > kMostParts) {
    return "the message takes more than " + std::to_string(kMostParts) + " parts";
  }
  screened = Screen(row.recipients, *drain.state.numbers, *drain.state.exclusions);
  if (!screened.bad.empty()) return screened.bad;
  if (screened.kept == 0) return "every recipient is on an exclusion list";
  return {};
}

void Finish(Drain& drain, OutboxStore& store, const OutboxRow& row, OutboxWrite write, double exchangeSeconds,
            std::chrono::steady_clock::time_point claimed) {
  store.Record(row, write);
  ++drain.finished;
  drain.observer.Finished(write.outcome.state, row.queuedSeconds + SecondsSince(claimed), exchangeSeconds);
}

// Sends one claimed row: tried again while nothing reached the gateway, up to its attempts;
// each try marked first, and only while its claim and lease hold.
void SendRow(Drain& drain, OutboxStore& store, std::size_t worker, const OutboxRow& row,
             std::chrono::steady_clock::time_point claimed) {
  Outbox::State& state = drain.state;
  Screened screened;
  if (const std::string why = Unsendable(drain, row, screened); !why.empty()) {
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
  sending.id = row.appKey.empty() ? "zo" + store.QueueToken() + "-" + std::to_string(row.id) : row.appKey;
  const Kept kept = KeptOf(sending);
  sending.to = kept.to;
  Sender& sender = row.ptp.value_or(state.plan.ptp) ? drain.senders.pointToPoint : drain.senders.group;
  RateLimiter& rate = *state.rate;
  int attempts = row.attempts;
  int throttled = 0;
  while (attempts < kAttempts) {
    const RowState before = attempts == 0 ? RowState::Pending : RowState::Failed;
    if (drain.stop.Requested() || drain.WindowShut() || !state.share->Wait(drain.stop) || !rate.Wait(drain.stop)) {
      return store.Release(row);
    }
    const auto marking = std::chrono::steady_clock::now();
    if (!store.MarkSending(row)) return;  // the claim or the lease is gone: another service has the row
    // A marked row waits no longer than its mark took, the time a crash could catch it in anyway.
    const auto mostWait = std::max<Clock::Duration>(std::chrono::steady_clock::now() - marking,
                                                    std::chrono::milliseconds(1));
    const RateLimiter::Departure departure = rate.Depart(drain.stop, mostWait);
    if (departure != RateLimiter::Departure::Now) {
      store.Record(row, Written({before, std::nullopt, {}, {}, "not sent yet"}, attempts, true));
      if (departure == RateLimiter::Departure::Stopped) return store.Release(row);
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
    if (Throttled(exchange)) {
      if (rate.Throttled(exchange.failure.retryAfter).rateChanged) drain.RateChanged();
      // Nothing was taken: sent again once the rate allows, and not one of its attempts.
      if (++throttled < kMostThrottled) {
        store.Record(row, Written(outcome, attempts, true));
        continue;
      }
      RowOutcome later = outcome;
      later.state = RowState::Deferred;
      return Finish(drain, store, row, Written(later, attempts, false, state.plan.deferredWait), exchangeSeconds, claimed);
    }
    throttled = 0;
    if (!exchange.answer.empty() && rate.Answered()) drain.RateChanged();
    ++attempts;
    OutboxWrite write = Written(outcome, attempts);
    if (outcome.state == RowState::Failed && attempts < kAttempts) {
      write.keepClaim = true;
      store.Record(row, write);
      (void)state.clock.WaitFor(std::chrono::milliseconds(200 << attempts), drain.stop);
      continue;
    }
    if (outcome.state == RowState::Deferred) {
      write.dueIn = state.plan.deferredWait;
      write.attempts = attempts - 1;  // "not now" takes nothing: the row keeps its attempts
    }
    if (outcome.state == RowState::Sent) write.recipients = Split(kept.to);
    return Finish(drain, store, row, write, exchangeSeconds, claimed);
  }
}

void Work(Drain& drain, std::size_t worker, ClockThread running) {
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
        if (drain.stop.Requested() || drain.WindowShut()) {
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

namespace {
std::size_t Drained(Drain& drain);
}  // namespace

Outbox::Outbox(const OutboxPlan& plan) : _state(std::make_unique<State>(plan)) {
  State& s = *_state;
  if (plan.parallel < 1 || plan.claimAtOnce < 1) throw InputError("an outbox needs one worker and one row a claim");
  if (plan.every.count() <= 0 || plan.lease.count() <= 0) throw InputError("the poll and the lease must be longer than nothing");
  if (plan.rate != 0 && !(plan.rate >= kSlowestRate && plan.rate <= kFastestRate)) {
    throw InputError("a rate is from " + std::to_string(kSlowestRate) + " to " + std::to_string(kFastestRate));
  }
  s.numbers = MakeNumbers(plan.region, NumberFormat::AsWritten);
  s.exclusions = std::make_unique<Exclusions>(plan.exclude, *s.numbers);
  s.rate = std::make_unique<RateLimiter>(plan.rate, s.clock);
  s.share = std::make_unique<RateShare>(plan.rate, s.clock);
  s.main = OpenOutboxStore(plan.queue, plan.pgSchema);
  s.main->Register(plan.lease, plan.serviceName.empty() ? MadeServiceName() : plan.serviceName);
  s.share->Services(s.main->LiveServices());
  s.Identity().renewedMs = SteadyMs();
  for (std::size_t k = 0; k < plan.parallel; ++k) s.workers.push_back(s.main->Another());
}

Outbox::~Outbox() {
  try {
    const std::lock_guard lock(_state->mainMutex);
    _state->main->Unregister();
  } catch (const std::exception&) {
    // A queue that cannot be reached now lets the lease lapse by itself: the rows are settled
    // by the next service all the same.
  }
}

std::size_t Outbox::Pass(OutboxSenders senders, StopToken stop, OutboxObserver& observer) {
  const ClockThread running(_state->clock);
  Drain drain(*_state, senders, stop, observer);
  return Drained(drain);
}

namespace {

// The workers of a drain, from a thread that is counted on the clock already; with a watcher,
// until stopped.
std::size_t Drained(Drain& drain) {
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

}  // namespace

std::size_t Outbox::TrackPass(DeliverySource& delivery, StopToken stop, OutboxObserver& observer) {
  State& s = *_state;
  if (!s.tracking) s.tracking = s.main->Another();
  constexpr std::size_t kMostRequests = 50;  // a pass's share; the rest wait for the next
  const std::vector<OutboxDelivery> open = s.tracking->OpenDeliveries(s.plan.idsPerRequest * kMostRequests);
  const double giveUp = std::chrono::duration<double>(s.plan.giveUpAfter).count();
  std::size_t changed = 0;
  for (std::size_t first = 0; first < open.size() && !stop.Requested(); first += s.plan.idsPerRequest) {
    const std::vector<OutboxDelivery> some(open.begin() + static_cast<std::ptrdiff_t>(first),
                                           open.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(open.size(), first + s.plan.idsPerRequest)));
    std::vector<std::int64_t> ids;
    for (const OutboxDelivery& d : some) ids.push_back(d.zelId);
    const Exchange exchange = delivery.Ask(JoinZelIds(ids));
    if (exchange.answer.empty()) break;  // no answer: asked again on the next pass
    std::vector<DeliveryState> states;
    try {
      states = ParseDeliveryStates(exchange.answer);
    } catch (const AnswerError&) {
      break;
    }
    if (StateCountMismatch(states.size(), some.size())) break;
    std::vector<OutboxStore::DeliveryWrite> writes;
    for (std::size_t k = 0; k < some.size(); ++k) {
      const OutboxDelivery& d = some[k];
      const auto status = static_cast<TSmsStatus>(states[k].value);
      const auto age = std::chrono::milliseconds(static_cast<std::int64_t>(d.sinceSent * 1000));
      const DeliveryClass cls = DeliveryClassOf(status, age);
      RowDelivery rowDelivery = cls == DeliveryClass::Delivered ? RowDelivery::Delivered
                                : cls == DeliveryClass::Failed  ? RowDelivery::Failed
                                                                : RowDelivery::Pending;
      if (rowDelivery == RowDelivery::Pending && d.sinceSent >= giveUp) rowDelivery = RowDelivery::Expired;
      const std::string_view named = NameOf(status);
      const std::string stateName = named.empty() ? std::to_string(states[k].value) : std::string(named);
      if (stateName == d.state && rowDelivery == RowDelivery::Pending) continue;
      writes.push_back({d, states[k].value, std::string(Name(rowDelivery)), stateName});
    }
    if (writes.empty()) continue;
    s.tracking->RecordDeliveries(writes);
    changed += writes.size();
    observer.DeliveryChanged(writes.size());
  }
  return changed;
}

void Outbox::Heartbeat() {
  State& s = *_state;
  const std::lock_guard lock(s.mainMutex);
  OutboxIdentity& identity = s.Identity();
  try {
    if (!s.main->Renew(s.plan.lease)) {
      // Lapsed: what it held is another service's now; it goes on under a new registration.
      s.main->Register(s.plan.lease, s.plan.serviceName.empty() ? MadeServiceName() : s.plan.serviceName);
    }
    identity.renewedMs = SteadyMs();
    (void)s.main->Reap();
    s.share->Services(s.main->LiveServices());
    identity.writable = true;
  } catch (const StorageError&) {
    identity.writable = false;
  }
}

void Outbox::Serve(OutboxSenders senders, DeliverySource* delivery, StopToken stop, OutboxObserver& observer) {
  State& s = *_state;
  const ClockThread running(s.clock);
  const std::unique_ptr<OutboxStore> waking = s.main->Another();
  Watcher watcher(*waking, stop);
  StopSource beatStop;
  std::thread heartbeat([&, beat = ClockThread(s.clock)] {
    (void)beat;
    const StopToken until = stop.With(beatStop);
    while (s.clock.WaitFor(s.plan.lease / 3, until)) Heartbeat();
  });
  if (s.rate->InForce() > 0) observer.RateInForce(s.rate->InForce());
  Drain drain(s, senders, stop, observer);
  drain.watcher = &watcher;
  // Tracking asks between its own waits, beside the workers, which wait for rows themselves;
  // a queue that fails it stops them too.
  StopSource tracked;
  std::exception_ptr trackError;
  std::thread tracking;
  if (delivery != nullptr) {
    tracking = std::thread([&, track = ClockThread(s.clock)] {
      (void)track;
      const StopToken until = drain.stop.With(tracked);
      try {
        do {
          (void)TrackPass(*delivery, until, observer);
        } while (s.clock.WaitFor(s.plan.trackEvery, until));
      } catch (...) {
        trackError = std::current_exception();
        drain.halt.RequestStop();
      }
    });
  }
  const auto endBeside = [&] {
    beatStop.RequestStop();
    tracked.RequestStop();
    const ClockIdle joining(s.clock);
    heartbeat.join();
    if (tracking.joinable()) tracking.join();
  };
  try {
    (void)Drained(drain);
  } catch (...) {
    endBeside();
    throw;
  }
  endBeside();
  if (trackError) std::rethrow_exception(trackError);
}

void Outbox::Reconfigure(const std::string& sender, bool ptp, double rate, const std::optional<DailyWindow>& window) {
  State& s = *_state;
  if (rate != 0 && !(rate >= kSlowestRate && rate <= kFastestRate)) throw InputError("a rate out of bounds");
  s.plan.sender = sender;
  s.plan.ptp = ptp;
  s.plan.window = window;
  if (rate != s.plan.rate) {
    s.plan.rate = rate;
    s.rate = std::make_unique<RateLimiter>(rate, s.clock);
    s.share = std::make_unique<RateShare>(rate, s.clock);
    const std::lock_guard lock(s.mainMutex);
    s.share->Services(s.main->LiveServices());
  }
}

std::vector<std::pair<RowState, std::size_t>> Outbox::Depth() {
  State& s = *_state;
  const std::lock_guard lock(s.sideMutex);
  if (!s.side) s.side = s.main->Another();
  return s.side->Depth();
}

bool Outbox::HoldsLease() const {
  const State& s = *_state;
  return s.main->Identity().live && LeaseAgeSeconds() < std::chrono::duration<double>(s.plan.lease).count();
}

bool Outbox::AccountRefused() const { return _state->accountRefused; }

bool Outbox::Writable() const { return _state->main->Identity().writable; }

double Outbox::LeaseAgeSeconds() const {
  return static_cast<double>(SteadyMs() - _state->main->Identity().renewedMs) / 1000.0;
}

void CreateOutbox(const std::string& queue, const std::string& pgSchema) { (void)OpenOutboxStore(queue, pgSchema); }

std::vector<std::string> ResendUnknown(const std::string& queue, const std::string& pgSchema,
                                       const std::vector<std::string>& appKeys) {
  return OpenOutboxStore(queue, pgSchema)->ResendUnknown(appKeys);
}

}  // namespace zelsms::batch
