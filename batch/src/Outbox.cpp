// The outbox service: its registration and heartbeat, its drains (OutboxDrain), the watcher
// that wakes them (OutboxWatcher), tracking beside them (OutboxTracking), and its health.
#include "zelsms/batch/Outbox.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "NumbersModule.h"
#include "OutboxDrain.h"
#include "OutboxState.h"
#include "OutboxWatcher.h"
#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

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
  s.main = OpenOutboxStore(plan.queue, plan.pgSchema);
  s.main->Register(plan.lease, plan.serviceName.empty() ? MadeServiceName() : plan.serviceName);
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

void Outbox::State::RateFor(const Account& account) {
  if (rateOf && rateOf->gateway == account.gateway && rateOf->user == account.user) return;
  std::unique_ptr<RateBudget> shared;
  {
    const std::lock_guard lock(mainMutex);
    shared = main->SharedRate(account, plan.rate, clock);
  }
  rate = shared ? std::move(shared) : std::make_unique<RateLimiter>(plan.rate, clock);
  rateOf = account;
}

std::size_t Outbox::Pass(OutboxSenders senders, StopToken stop, OutboxObserver& observer) {
  const ClockThread running(_state->clock);
  const Watching watching(_state->Identity(), stop, observer);
  _state->RateFor(senders.group.Whose());
  OutboxDrain drain(*_state, senders, stop, observer);
  return RunDrain(drain);
}

std::vector<std::string> Outbox::ClaimPlan(std::size_t most) {
  const std::lock_guard lock(_state->mainMutex);
  return _state->main->ClaimPlan(most);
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
    identity.writable = true;
    s.failedBeats = 0;
  } catch (const StorageError&) {
    identity.writable = false;
    // A blip is ridden out. A connection that is gone is never opened again here, and a
    // service that claims nothing without its lease would sit silent for good: it ends,
    // and its supervisor starts it afresh.
    if (++s.failedBeats >= 3) throw;
  }
}

void Outbox::Serve(OutboxSenders senders, DeliverySource* delivery, StopToken stop, OutboxObserver& observer) {
  State& s = *_state;
  const ClockThread running(s.clock);
  const Watching watching(s.Identity(), stop, observer);
  s.RateFor(senders.group.Whose());
  const std::unique_ptr<OutboxStore> waking = s.main->Another();
  OutboxWatcher watcher(*waking, stop);
  if (s.rate->InForce() > 0) observer.RateInForce(s.rate->InForce());
  OutboxDrain drain(s, senders, stop, observer);
  drain.watcher = &watcher;
  StopSource beatStop;
  std::exception_ptr beatError;
  std::thread heartbeat([&, beat = ClockThread(s.clock)] {
    (void)beat;
    const StopToken until = drain.stop.With(beatStop);
    try {
      while (s.clock.WaitFor(s.plan.lease / 3, until)) Heartbeat();
    } catch (...) {
      beatError = std::current_exception();
      drain.halt.RequestStop();
    }
  });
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
    (void)RunDrain(drain);
  } catch (...) {
    endBeside();
    throw;
  }
  endBeside();
  if (beatError) std::rethrow_exception(beatError);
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
    s.rateOf.reset();  // taken again, at the new cap, by the next drain
  }
}

void Outbox::ReloadExclusions() {
  State& s = *_state;
  s.exclusions = std::make_unique<Exclusions>(s.plan.exclude, *s.numbers);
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
  // A key named again would find its row pending already, and be told as one that named none.
  std::vector<std::string> keys;
  for (const std::string& key : appKeys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return OpenOutboxStore(queue, pgSchema)->ResendUnknown(keys);
}

}  // namespace zelsms::batch
