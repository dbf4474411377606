// The run: one thread reads the file and queues the rows still to send, workers send them,
// and the journal's writer records each mark and outcome with group commits.
#include "zelsms/batch/Run.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <zelsms/DateTime.h>
#include <zelsms/IsoDateTime.h>

#include "BoundedQueue.h"
#include "Journal.h"
#include "JournalLock.h"
#include "JournalWriter.h"
#include "RateLimiter.h"
#include "RowIds.h"
#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

constexpr int kAttempts = 3;  // a row whose send failed before reaching the gateway is tried again

std::string NewJobId() {
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) id += kDigits[random() % 16];
  return id;
}

std::string RecordedOptions(const Plan& plan) {
  return nlohmann::ordered_json{{"ptp", plan.ptp}, {"sender", plan.sender}}.dump();
}

// A new journal gets the file's checksum, the options and every row as pending, in one
// transaction: a crash half way leaves a journal that is new again.
void CreateJournal(Journal& journal, const Plan& plan) {
  const std::string job = NewJobId();
  sqlite::Transaction transaction(journal.Database());
  journal.SetSetting("file", plan.file);
  journal.SetSetting("sha256", plan.sha256);
  journal.SetSetting("job", job);
  journal.SetSetting("options", RecordedOptions(plan));
  journal.SetSetting("created", IsoDateTime(Now()));
  ReadBatchFile(
      plan.file, plan.sender,
      [&](Row&& row) {
        journal.AddRow({row.row, row.line, row.id.empty() ? DefaultRowId(job, row.row) : row.id, row.to, Parts(row)});
      },
      [](const BadRow&) {});
  transaction.Commit();
}

void CheckJournalFits(Journal& journal, const Plan& plan) {
  if (journal.Setting("sha256") != plan.sha256) {
    throw InputError("the journal " + plan.journal + " belongs to another file (its checksum differs from " +
                     plan.file + "'s); give --journal a new path to start afresh");
  }
  if (journal.Setting("options") != RecordedOptions(plan)) {
    throw InputError("the journal " + plan.journal + " was written with other options (" +
                     journal.Setting("options").value_or("") + "); give the same --ptp and --sender to resume");
  }
}

bool ToSend(RowState state, bool resendUnknown) {
  switch (state) {
    case RowState::Pending:
    case RowState::Failed:
      return true;
    case RowState::Sending:
    case RowState::Unknown:
      return resendUnknown;
    default:
      return false;
  }
}

// Everything the workers share.
struct Shared {
  Shared(const Plan& p, Sender& s, StopToken t, Observer& o, JournalWriter& w, RateLimiter& r, BoundedQueue<Row>& q)
      : plan(p), sender(s), stop(t), observer(o), writer(w), rate(r), queue(q) {}
  const Plan& plan;
  Sender& sender;
  StopToken stop;
  Observer& observer;
  JournalWriter& writer;
  RateLimiter& rate;
  BoundedQueue<Row>& queue;
  std::atomic<bool> halted{false};  // the journal failed, or the file could not be read again
  std::exception_ptr error;
  std::mutex errorMutex;
  const std::function<bool()> stopped = [this] { return halted || stop.Requested(); };
};

void Backoff(Shared& run, int attempt) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 << attempt);
  while (!run.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A row whose mark `ticket` was queued: it is sent once its rate slot comes and the mark is
// on disk, and tried again while nothing reached the gateway.
void SendWithRetries(Shared& run, std::size_t worker, const Row& row, JournalWriter::Ticket ticket,
                     const std::function<void()>& whileInFlight) {
  const std::size_t recipients = RecipientCount(row.to);
  const std::string ids = YourMessageIds(row.id, recipients);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) ticket = run.writer.MarkSendingSoon(row.row);
    if (!run.rate.Wait(run.stopped)) {
      // Stopped before it left: it was marked, but it was not sent.
      run.writer.Await(ticket);
      run.writer.Record(row.row,
                        {attempt == 0 ? RowState::Pending : RowState::Failed, std::nullopt, {}, {}, "not sent: stopped"});
      return;
    }
    run.writer.Await(ticket);
    if (attempt == 0) whileInFlight();
    const RowOutcome outcome = Classify(run.sender.Send(row, ids, worker), recipients);
    run.writer.Record(row.row, outcome);
    if (outcome.state != RowState::Failed || attempt + 1 == kAttempts) return run.observer.Done(outcome.state);
    Backoff(run, attempt);
  }
}

// A row a worker has taken from the queue, and whether its mark has been queued.
struct Taken {
  Row row;
  std::optional<JournalWriter::Ticket> mark;
};

std::optional<Taken> TakeAndMark(Shared& run) {
  std::optional<Row> row = run.queue.Pop();
  if (!row) return std::nullopt;
  Taken taken{std::move(*row), std::nullopt};
  // Once stopped, a row taken is left unmarked, and so pending.
  if (!run.stopped()) taken.mark = run.writer.MarkSendingSoon(taken.row.row);
  return taken;
}

// Each worker marks its next rows while its current request is in flight, so that the sync
// of the journal overlaps the exchanges instead of adding to them. How far ahead follows how
// long a commit takes against how long a row takes: against a distant gateway, where a row
// takes ten commits or more, the journal costs little, and a worker marks its next row
// only once the current one is done; against one nearby it marks this many ahead. A crash
// leaves them all sending (unknown), though only one was on its way.
constexpr std::size_t kMostMarkedAhead = 4;

std::size_t MarkedAhead(double rowMicros, double commitMicros) {
  if (rowMicros <= 0) return 1;  // nothing measured yet
  return rowMicros >= 10 * commitMicros ? 0 : kMostMarkedAhead;
}

void Worker(Shared& run, std::size_t worker) {
  try {
    std::deque<Taken> ahead;
    double rowMicros = 0;
    const auto topUp = [&] {
      const std::size_t wanted = MarkedAhead(rowMicros, run.writer.CommitMicros());
      while (ahead.size() < wanted && !run.stopped()) {
        std::optional<Taken> taken = TakeAndMark(run);
        if (!taken) return;
        ahead.push_back(std::move(*taken));
      }
    };
    if (std::optional<Taken> first = TakeAndMark(run)) ahead.push_back(std::move(*first));
    while (!ahead.empty() && !run.stopped()) {
      Taken current = std::move(ahead.front());
      ahead.pop_front();
      if (!current.mark) break;
      const auto started = std::chrono::steady_clock::now();
      SendWithRetries(run, worker, current.row, *current.mark, topUp);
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
      run.writer.Await(*taken.mark);
      run.writer.Record(taken.row.row, {RowState::Pending, std::nullopt, {}, {}, "not sent: stopped"});
    }
    // Stopped: the rows not started stay pending, and the reader must not wait for room.
    if (run.stopped()) run.queue.Close(true);
  } catch (...) {
    // The journal could not be written: no row may leave without its mark, so all stop.
    std::lock_guard lock(run.errorMutex);
    if (!run.error) run.error = std::current_exception();
    run.halted = true;
    run.queue.Close(true);
  }
}

// Sends the rows `states` says are still to send; the journal's writer records them.
Counts Send(const Plan& plan, Sender& sender, StopToken stop, Observer& observer, Journal* journal,
            const std::vector<RowState>& states, const std::string& job) {
  std::size_t toSend = 0;
  for (std::size_t r = 1; r < states.size(); ++r) toSend += ToSend(states[r], plan.resendUnknown) ? 1 : 0;
  Counts thisRun;
  struct Counting : Observer {
    Observer& inner;
    Counts& counts;
    std::mutex mutex;
    Counting(Observer& o, Counts& c) : inner(o), counts(c) {}
    void Started(std::size_t n) override { inner.Started(n); }
    void Done(RowState state) override {
      {
        std::lock_guard lock(mutex);
        ++counts.byState[static_cast<std::size_t>(state)];
      }
      inner.Done(state);
    }
    void Finished() override { inner.Finished(); }
  } counting(observer, thisRun);

  JournalWriter writer(journal);
  RateLimiter rate(plan.rate);
  BoundedQueue<Row> queue(1024);
  Shared run(plan, sender, stop, counting, writer, rate, queue);
  counting.Started(toSend);
  std::vector<std::thread> workers;
  for (std::size_t k = 0; k < plan.parallel; ++k) workers.emplace_back(Worker, std::ref(run), k);
  const auto joinWorkers = [&] {
    for (std::thread& worker : workers) worker.join();
  };
  try {
    // Streamed again: only the rows still to send are queued, and the queue is bounded.
    ReadBatchFile(
        plan.file, plan.sender,
        [&](Row&& row) {
          if (run.stopped() || row.row >= states.size() || !ToSend(states[row.row], plan.resendUnknown)) return;
          if (row.id.empty()) row.id = DefaultRowId(job, row.row);
          queue.Push(std::move(row));
        },
        [](const BadRow&) {});
  } catch (...) {
    // The file could not be read again: the rows in flight end, and then the error is told.
    run.halted = true;
    queue.Close(true);
    joinWorkers();
    counting.Finished();
    throw;
  }
  queue.Close(false);
  joinWorkers();
  counting.Finished();
  writer.Close();
  if (run.error) std::rethrow_exception(run.error);
  return thisRun;
}

}  // namespace

std::string DefaultJournalPath(const std::string& file) { return file + ".journal"; }

Counts Run(const Plan& plan, Sender& sender, StopToken stop, Observer& observer) {
  const JournalLock lock(plan.journal);
  Journal journal(plan.journal, Journal::Access::ReadWrite);
  if (!journal.Setting("sha256")) {
    CreateJournal(journal, plan);
  } else {
    CheckJournalFits(journal, plan);
  }
  const std::string job = journal.Setting("job").value_or("");
  const std::vector<RowState> states = journal.States();
  if (plan.withoutJournal) return Send(plan, sender, stop, observer, nullptr, states, job);
  (void)Send(plan, sender, stop, observer, &journal, states, job);
  return journal.Totals();
}

}  // namespace zelsms::batch
