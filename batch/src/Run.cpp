// The run: one thread reads the rows still to send from the journal and queues them,
// workers send them, and the journal's writer records each mark and outcome with group
// commits.
#include "zelsms/batch/Run.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BoundedQueue.h"
#include "Heartbeat.h"
#include "JournalStore.h"
#include "JournalWriter.h"
#include "RateLimiter.h"
#include "Recipients.h"
#include "RowIds.h"
#include "zelsms/batch/BatchFile.h"

#include <zelsms/DateTime.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/SendOutcome.h>

namespace zelsms::batch {
namespace {

constexpr int kAttempts = 3;  // a row whose send failed before reaching the gateway is tried again

// Everything the workers share.
struct Shared {
  Shared(const Plan& p, Clock& c, Sender& s, StopToken t, Observer& o, JournalWriter& w, RateBudget& r,
         BoundedQueue<Row>& q, std::atomic<bool>& credit, std::atomic<bool>& outside, std::atomic<bool>& account)
      : plan(p), clock(c), sender(s), stop(t.With(halt)), observer(o), writer(w), rate(r), queue(q),
        outOfCredit(credit), outsideWindow(outside), accountRefused(account) {}
  const Plan& plan;
  Clock& clock;
  Sender& sender;
  // Requested when the run halts for a reason of its own (below), so that every wait ends.
  StopSource halt;
  StopToken stop;  // the caller's, and `halt`
  Observer& observer;
  JournalWriter& writer;
  RateBudget& rate;
  BoundedQueue<Row>& queue;
  std::atomic<bool> halted{false};  // the journal failed, or the file could not be read again
  // The gateway answered InsufficientCredit: every further send would be refused so, at the
  // cost of a request each, so no more rows are started.
  std::atomic<bool>& outOfCredit;
  std::atomic<bool>& outsideWindow;  // with --no-wait: the window is shut, so no more rows start
  // A campaign many senders share: this sender's lease, and whether it was lost (seen lapsed,
  // not renewed in time, or a mark refused), after which it starts no request.
  Heartbeat* heartbeat = nullptr;
  std::atomic<bool>* leaseLost = nullptr;
  // The gateway refused the user name or password: it takes no send of the account.
  std::atomic<bool>& accountRefused;
  std::atomic<std::time_t> windowOpens{0};  // when the window a worker last waited for opens
  std::exception_ptr error;
  std::mutex errorMutex;
  [[nodiscard]] bool stopped() const {
    return halted || outOfCredit || outsideWindow || accountRefused || (leaseLost && *leaseLost) ||
           stop.Requested();
  }
  void Halt(std::atomic<bool>& why) {
    why = true;
    halt.RequestStop();
  }
  [[nodiscard]] const char* NotSent() const {
    return outOfCredit      ? "not sent: the account's credit ran out"
           : accountRefused ? kAccountRefusedReason.data()
           : outsideWindow  ? "not sent: outside the window"
           : leaseLost && *leaseLost ? "not sent: this sender's lease lapsed"
                                     : "not sent: stopped";
  }
  // The rate the limiter just moved to: shown, and kept in the journal's events.
  void RateChanged() {
    observer.RateInForce(rate.InForce());
    writer.Event(JournalEvent::Kind::Rate, rate.InForce());
  }
  // Before a row starts: inside the window, or after waiting for it; false once stopped.
  [[nodiscard]] bool InWindow() {
    if (!plan.window) return true;
    for (;;) {
      const std::chrono::seconds wait = plan.window->UntilOpen(std::chrono::system_clock::to_time_t(clock.WallNow()));
      if (wait.count() == 0) return !stopped();
      if (plan.noWait) Halt(outsideWindow);
      // Every worker waits for the same opening: the first to see it records the wait.
      const std::time_t opens = std::chrono::system_clock::to_time_t(clock.WallNow()) + wait.count();
      if (!plan.noWait && std::abs(windowOpens.exchange(opens) - opens) > 60) {
        writer.Event(JournalEvent::Kind::WindowWait, static_cast<double>(wait.count()));
      }
      // Asked again once the time has come: the time of day may have jumped meanwhile.
      if (stopped() || !clock.WaitFor(wait, stop)) return false;
    }
  }
};

// A mark the journal refused: the row is not this sender's to send any more, and nor is any
// other, whether its lease is gone or the campaign holds every sender.
void MarkRefused(Shared& run) {
  if (run.writer.CampaignHeld()) return run.Halt(run.outOfCredit);
  if (run.leaseLost) run.Halt(*run.leaseLost);
}

// Whether this sender may start a request now: false once its lease may have lapsed.
bool LeaseHeld(Shared& run) {
  if (!run.heartbeat || run.heartbeat->Alive()) return true;
  run.Halt(*run.leaseLost);
  return false;
}

void Backoff(Shared& run, int attempt) { (void)run.clock.WaitFor(std::chrono::milliseconds(200 << attempt), run.stop); }

// HTTP 429 or 503: the gateway took nothing and asks for fewer sends.
bool Throttled(const Exchange& exchange) {
  const TransportFailure& failure = exchange.failure;
  return exchange.answer.empty() && exchange.notSent.empty() && failure.kind == TransportFailureKind::HttpStatus &&
         (failure.httpStatus == 429 || failure.httpStatus == 503);
}

// A row answered "too many" this many times in a row is left failed, for the next run: the
// gateway is not only busy.
constexpr int kMostThrottled = 8;

// The state a row goes back to when its request does not leave after all: pending before
// its first try in this run, failed after one.
RowState Before(int tries) { return tries == 0 ? RowState::Pending : RowState::Failed; }

// Brings a row to the moment its request leaves: inside the window, in its rate slot, its
// mark on disk. A row is marked only once nothing but that stands between it and its
// request: a mark queued ahead (while the worker's previous request was in flight) is taken
// back when a rate or a pause came in since, and so is one that a pause, or a longer wait
// for its departure, meets once on disk, so that a crash during the wait leaves the row as
// it was, not unknown. False once stopped, the row left as it was.
// `marked`: the mark `ticket` was queued (an optional here trips GCC's maybe-uninitialized).
bool ReadyToLeave(Shared& run, const Row& row, bool& marked, JournalWriter::Ticket& ticket, RowState before) {
  for (;;) {
    if (marked && !run.rate.Free()) {
      if (!run.writer.AwaitMark(ticket, row.row)) return MarkRefused(run), false;
      run.writer.Await(run.writer.Unmark(row.row, before));  // on disk before the wait
      marked = false;
    }
    if (!run.InWindow() || !run.rate.Wait(run.stop)) {
      if (marked && run.writer.AwaitMark(ticket, row.row)) {
        run.writer.Record(row.row, {before, std::nullopt, {}, {}, run.NotSent()});
      }
      return false;
    }
    if (!marked) ticket = run.writer.MarkSendingSoon(row.row);
    marked = true;
    if (!run.writer.AwaitMark(ticket, row.row)) return MarkRefused(run), false;
    // A marked row waits no longer than its mark took, the time a crash could catch it in anyway.
    const auto commit = std::chrono::duration<double, std::micro>(run.writer.CommitMicros());
    const auto mostWait = std::max<Clock::Duration>(std::chrono::duration_cast<Clock::Duration>(commit),
                                                    std::chrono::milliseconds(1));
    switch (run.rate.Depart(run.stop, mostWait)) {
      case RateBudget::Departure::Now:
        if (LeaseHeld(run)) return true;
        run.writer.Record(row.row, {before, std::nullopt, {}, {}, run.NotSent()});
        return false;
      case RateBudget::Departure::Stopped:
        run.writer.Record(row.row, {before, std::nullopt, {}, {}, run.NotSent()});
        return false;
      case RateBudget::Departure::Later:
        run.writer.Await(run.writer.Unmark(row.row, before));  // on disk before the wait
        marked = false;
        break;
    }
  }
}

// A row whose mark `ahead` may have been queued while the worker's previous request was in
// flight: sent once it is ready to leave, and tried again while nothing reached the gateway.
// `whileInFlight` marks the worker's next row during the first try; before a try again
// (after a pause or a back-off) `release` takes that mark back, since no request is in
// flight to hold it behind.
void SendWithRetries(Shared& run, std::size_t worker, const Row& row, std::optional<JournalWriter::Ticket> ahead,
                     const std::function<void()>& whileInFlight, const std::function<void()>& release) {
  // Without the recipients an exclusion list dropped, each of the rest under its own id.
  const Kept kept = KeptOf(row);
  Row sending = row;
  sending.to = kept.to;
  const std::size_t recipients = kept.count;
  const std::string& ids = kept.ids;
  bool marked = ahead.has_value();
  JournalWriter::Ticket ticket = ahead.value_or(0);
  int throttled = 0;
  for (int attempt = 0, tries = 0; attempt < kAttempts; ++attempt, ++tries) {
    if (tries > 0) {
      marked = false;  // the try before is recorded: each try has a mark of its own
      release();
    }
    if (!ReadyToLeave(run, row, marked, ticket, Before(tries))) return;
    if (tries == 0) whileInFlight();
    const Exchange exchange = run.sender.Send(sending, ids, worker);
    const RowOutcome outcome = Classify(exchange, recipients);
    run.writer.Record(row.row, outcome);
    // Left pending (Classify), as no row of the account can be sent until it is set right.
    if (AccountRefused(exchange)) return run.Halt(run.accountRefused);
    if (Throttled(exchange)) {
      const std::optional<std::chrono::seconds>& retryAfter = exchange.failure.retryAfter;
      run.writer.Event(JournalEvent::Kind::Pause, retryAfter ? static_cast<double>(retryAfter->count()) : 0,
                       static_cast<int>(exchange.failure.httpStatus));
      const RateBudget::Throttling throttling = run.rate.Throttled(retryAfter);
      if (throttling.pauseBegun) run.observer.Paused(exchange.failure.httpStatus, *retryAfter, *throttling.pauseBegun);
      if (throttling.rateChanged) run.RateChanged();
      // Nothing was taken: sent again once the rate allows, and not one of its attempts.
      if (++throttled < kMostThrottled) {
        --attempt;
        continue;
      }
      return run.observer.Done(outcome.state);
    }
    throttled = 0;
    // Only an answer the gateway gave says it keeps up; a failed connection says nothing.
    if (!exchange.answer.empty() && run.rate.Answered()) run.RateChanged();
    if (outcome.status && StopsFurtherSends(static_cast<TSmsReturn>(*outcome.status))) run.Halt(run.outOfCredit);
    if (outcome.state != RowState::Failed || attempt + 1 == kAttempts) return run.observer.Done(outcome.state);
    Backoff(run, attempt);
  }
}

// Whether rows wait for their turn (a rate, a pause the gateway asked for, a window): then
// none is marked before its turn comes.
bool Paced(const Shared& run) { return !run.rate.Free() || run.plan.window.has_value(); }

// A row a worker has taken from the queue, and whether its mark has been queued.
struct Taken {
  Row row;
  std::optional<JournalWriter::Ticket> mark;
  bool inSlot = false;  // under a rate, a pause or a window: to be marked in its slot
};

// `ahead`: for the row marked while another's request is in flight. One of many senders does
// not wait for it: its reader may be waiting a while for rows the others hold, and the
// request in flight must not wait with it.
std::optional<Taken> TakeAndMark(Shared& run, bool ahead = false) {
  std::optional<Row> row = ahead && run.heartbeat ? run.queue.TryPop() : run.queue.Pop();
  if (!row) return std::nullopt;
  // Once stopped, a row taken is left unmarked, and so pending; under a rate (the user's, or
  // one the gateway asked for), a pause or a window it is marked only once its slot has come.
  Taken taken{std::move(*row), std::nullopt, Paced(run)};
  if (!run.stopped() && !taken.inSlot) taken.mark = run.writer.MarkSendingSoon(taken.row.row);
  return taken;
}

// Without a rate, each worker marks its next row while its current request is in flight, so
// that the sync of the journal overlaps the exchange instead of adding to it. One row: a
// crash leaves it sending (unknown) though it never left, so at most one such row a worker.
// Against a distant gateway, where a row takes ten commits or more, the journal costs little,
// and a worker marks its next row only once the current one is done.
constexpr std::size_t kMostMarkedAhead = 1;

std::size_t MarkedAhead(double rowMicros, double commitMicros, bool paced) {
  if (paced) return 0;  // under a rate, a pause or a window a row is marked only in its slot
  if (rowMicros <= 0) return kMostMarkedAhead;  // nothing measured yet
  return rowMicros >= 10 * commitMicros ? 0 : kMostMarkedAhead;
}


void Worker(Shared& run, std::size_t worker) {
  try {
    std::deque<Taken> ahead;
    double rowMicros = 0;
    const auto topUp = [&] {
      const std::size_t wanted = MarkedAhead(rowMicros, run.writer.CommitMicros(), Paced(run));
      while (ahead.size() < wanted && !run.stopped()) {
        std::optional<Taken> taken = TakeAndMark(run, true);
        if (!taken) return;
        ahead.push_back(std::move(*taken));
      }
    };
    const auto release = [&] {
      for (Taken& taken : ahead) {
        if (!taken.mark) continue;
        if (run.writer.AwaitMark(*taken.mark, taken.row.row)) {
          run.writer.Await(run.writer.Unmark(taken.row.row, RowState::Pending));
        } else {
          MarkRefused(run);
        }
        taken.mark.reset();
        taken.inSlot = true;  // marked again when its turn comes
      }
    };
    if (std::optional<Taken> first = TakeAndMark(run)) ahead.push_back(std::move(*first));
    while (!ahead.empty() && !run.stopped()) {
      Taken current = std::move(ahead.front());
      ahead.pop_front();
      if (!current.mark && !current.inSlot) break;  // taken once stopped
      const auto started = std::chrono::steady_clock::now();
      SendWithRetries(run, worker, current.row, current.mark, topUp, release);
      const double micros =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
      rowMicros = rowMicros == 0 ? micros : (7 * rowMicros + micros) / 8;
      if (ahead.empty() && !run.stopped()) {
        if (std::optional<Taken> taken = TakeAndMark(run)) ahead.push_back(std::move(*taken));
      }
    }
    for (const Taken& taken : ahead) {
      if (!taken.mark) continue;  // taken once stopped: never marked, still pending
      // Marked, and then the batch was stopped before it left.
      if (!run.writer.AwaitMark(*taken.mark, taken.row.row)) continue;
      run.writer.Record(taken.row.row, {RowState::Pending, std::nullopt, {}, {}, run.NotSent()});
    }
    // Stopped: the rows not started stay pending, and the reader must not wait for room.
    if (run.stopped()) run.queue.Close(true);
  } catch (...) {
    // The journal could not be written: no row may leave without its mark, so all stop.
    std::lock_guard lock(run.errorMutex);
    if (!run.error) run.error = std::current_exception();
    run.Halt(run.halted);
    run.queue.Close(true);
  }
}

// Counts what a run did, for a run that records nothing.
struct Counting : Observer {
  Observer& inner;
  Counts counts;
  std::mutex mutex;
  explicit Counting(Observer& o) : inner(o) {}
  void Started(std::size_t n) override { inner.Started(n); }
  void Done(RowState state) override {
    {
      std::lock_guard lock(mutex);
      ++counts.byState[static_cast<std::size_t>(state)];
    }
    inner.Done(state);
  }
  void Again(std::size_t rows, std::chrono::seconds wait) override { inner.Again(rows, wait); }
  void RateInForce(double perSecond) override { inner.RateInForce(perSecond); }
  void Paused(int httpStatus, std::chrono::seconds asked, std::chrono::seconds wait) override {
    inner.Paused(httpStatus, asked, wait);
  }
  void RegisteredAnew() override { inner.RegisteredAnew(); }
  void Finished() override { inner.Finished(); }
};

// A sender whose lease keeps lapsing (a lease too short for the machine, a link that keeps
// failing) registers anew this many times in a run at most; at the next lapse it stops, and
// leaves the rest to the others.
constexpr int kMostRegistrations = 10;

// What one pass over the journal shares with the next.
struct Pass {
  const Plan& plan;
  Clock& clock;
  Sender& sender;
  StopToken stop;
  Observer& observer;
  JournalStore& store;
  JournalStore* journal;  // none: record nothing
  RateBudget& rate;
  std::atomic<bool>& outOfCredit;
  std::atomic<bool>& outsideWindow;
  std::atomic<bool>& accountRefused;
  Heartbeat* heartbeat;  // one of many senders: its lease
  std::atomic<bool>& leaseLost;
};

// Sends the rows of the journal that `which` names; the writer records them in the journal,
// or nowhere without one.
void Send(Pass& pass, JournalStore::Which which) {
  const Plan& plan = pass.plan;
  // The rows are read on a connection of their own: the writer's belongs to its thread.
  const std::unique_ptr<JournalStore> source = pass.store.Reader();
  JournalWriter writer(pass.journal, pass.clock);
  // One of many senders claims a few rows at a time and holds few in hand: what it has
  // claimed waits for its lease to lapse if it stops, and the others share the rest.
  const bool claiming = pass.heartbeat != nullptr;
  const std::size_t chunk = claiming ? 32 : 512;
  BoundedQueue<Row> queue(claiming ? std::max<std::size_t>(32, 2 * plan.parallel) : 1024, pass.clock);
  Shared run(plan, pass.clock, pass.sender, pass.stop, pass.observer, writer, pass.rate, queue, pass.outOfCredit,
             pass.outsideWindow, pass.accountRefused);
  run.heartbeat = pass.heartbeat;
  run.leaseLost = &pass.leaseLost;
  std::vector<std::thread> workers;
  for (std::size_t k = 0; k < plan.parallel; ++k) {
    ClockThread running(pass.clock);
    workers.emplace_back([&run, k, running = std::move(running)] { Worker(run, k); });
  }
  const auto joinWorkers = [&] {
    const ClockIdle joining(pass.clock);
    for (std::thread& worker : workers) worker.join();
  };
  try {
    // A chunk at a time, each read in a short transaction of its own, so that the log can be
    // checkpointed meanwhile; the queue is bounded, so a long batch is never held.
    for (std::size_t after = 0; !run.stopped() && LeaseHeld(run);) {
      std::vector<Row> rows = source->RowsToSend(after, chunk, plan.resendUnknown, which);
      if (rows.empty()) {
        // Other senders hold rows still: any of them may stop, and leave them to this one.
        const std::optional<std::chrono::milliseconds> again = source->LookAgainIn(plan.resendUnknown, which);
        if (!again || !pass.clock.WaitFor(*again, run.stop)) break;
        continue;
      }
      after = rows.back().row;
      for (Row& row : rows) {
        if (run.stopped() || !queue.Push(std::move(row))) break;
      }
    }
  } catch (...) {
    // The journal could not be read: the rows in flight end, and then the error is told.
    run.Halt(run.halted);
    queue.Close(true);
    joinWorkers();
    throw;
  }
  queue.Close(false);
  joinWorkers();
  writer.Close();
  if (run.error) std::rethrow_exception(run.error);
  if (pass.journal) pass.journal->ReleaseClaims();
}

// The rows to send, then those the gateway deferred for the hour or for an update, again
// after a wait, a few times; what is still deferred then is left for the next run.
void SendAll(Pass& pass) {
  Send(pass, JournalStore::Which::ToSend);
  for (int round = 0; round < pass.plan.deferredRounds && pass.journal && !pass.outOfCredit && !pass.outsideWindow &&
                      !pass.accountRefused && !pass.leaseLost && !pass.stop.Requested();
       ++round) {
    const std::size_t again = pass.journal->CountDeferredForNow();
    if (again == 0) break;
    pass.observer.Again(again, std::chrono::duration_cast<std::chrono::seconds>(pass.plan.deferredWait));
    pass.journal->RecordEvent(
        {JournalEvent::Kind::DeferredRound, IsoDateTime(pass.clock.Today()), static_cast<double>(again)});
    if (!pass.clock.WaitFor(pass.plan.deferredWait, pass.stop)) break;
    Send(pass, JournalStore::Which::DeferredForNow);
  }
}

}  // namespace

Counts Batch::Run(batch::Sender& sender, StopToken stop, Observer& observer) {
  if (!_journal) throw std::logic_error("a batch with bad rows that are not skipped cannot run");
  Clock& clock = ClockOf(_plan.clock);
  const ClockThread running(clock);
  Counting counting(observer);
  // The account's budget where the journal keeps one for every run that sends for it, else
  // this run's own.
  RateLimiter own(_plan.rate, clock);
  const std::unique_ptr<RateBudget> shared = _journal->SharedRate(sender.Whose(), _plan.rate, clock);
  RateBudget& rate = shared ? *shared : own;
  std::atomic<bool> outOfCredit{false}, outsideWindow{false}, accountRefused{false}, leaseLost{false};
  // One of many senders on a shared campaign: registered, with its lease renewed meanwhile.
  // The lease is counted out in real time by the server, so its beat goes by real time too
  // (a clock of the plan's only when a test gives one): the run's own clock may be a test's,
  // on which a beat due would move time whenever the run's threads wait for each other.
  const auto join = [&](bool afresh) -> std::unique_ptr<Heartbeat> {
    if (_plan.withoutJournal) return nullptr;
    std::unique_ptr<SenderLease> lease =
        _journal->Join({_plan.lease, _plan.deferredWait, sender.Whose(), /*liftCreditHold=*/!afresh});
    return lease ? std::make_unique<Heartbeat>(std::move(lease), _plan.lease, ClockOf(_plan.leaseClock)) : nullptr;
  };
  std::unique_ptr<Heartbeat> heartbeat = join(false);
  Pass pass{_plan,        clock, sender, stop, counting, *_journal, _plan.withoutJournal ? nullptr : _journal.get(),
            rate,         outOfCredit, outsideWindow, accountRefused, heartbeat.get(), leaseLost};
  counting.Started(_toSend);
  if (rate.InForce() > 0) counting.RateInForce(rate.InForce());
  if (pass.journal) _journal->RecordEvent({JournalEvent::Kind::Rate, IsoDateTime(clock.Today()), rate.InForce()});
  try {
    for (int registered = 1;; ++registered) {
      SendAll(pass);
      const bool lapsed = heartbeat && (leaseLost || heartbeat->Lapsed());
      if (!lapsed || stop.Requested() || outOfCredit || outsideWindow || accountRefused ||
          registered > kMostRegistrations) {
        break;
      }
      // Lapsed (frozen, or cut off from the database, past its lease): what it held is the
      // others' now, and it goes on as a sender that joins afresh. A row whose mark it took
      // back after they had settled it is pending again, and they may have ended already.
      heartbeat->Stop();
      heartbeat = join(true);
      pass.heartbeat = heartbeat.get();
      leaseLost = false;
      counting.RegisteredAnew();
    }
  } catch (...) {
    counting.Finished();
    throw;
  }
  counting.Finished();
  _outOfCredit = outOfCredit;
  _outsideWindow = outsideWindow;
  _accountRefused = accountRefused;
  _leaseLapsed = leaseLost;
  if (heartbeat) {
    _leaseLapsed = _leaseLapsed || heartbeat->Lapsed();
    heartbeat->Stop();  // its unfinished rows back to the campaign before the totals
  }
  return _plan.withoutJournal ? counting.counts : _journal->Totals();
}

}  // namespace zelsms::batch
