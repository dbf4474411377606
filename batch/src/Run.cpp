// The run: one thread reads the rows still to send from the journal and queues them,
// workers send them, and the journal's writer records each mark and outcome with group
// commits.
#include "zelsms/batch/Run.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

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
#include <zelsms/MessageLength.h>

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

constexpr int kAttempts = 3;
// A concatenated SMS numbers its parts in one byte: a longer message cannot arrive whole.
constexpr int kMostParts = 255;  // a row whose send failed before reaching the gateway is tried again

std::string NewJobId() {
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) id += kDigits[random() % 16];
  return id;
}

std::string RecordedOptions(const std::string& sender, bool ptp) {
  return nlohmann::ordered_json{{"ptp", ptp}, {"sender", sender}}.dump();
}

// Every row of the file into `journal` as it will be sent, with the ids it will be sent
// under; a row with an id an earlier row has is bad. Within the caller's transaction.
Checked Fill(Journal& journal, const std::string& file, const std::string& sender, const std::string& job,
             const std::function<void(const BadRow&)>& onBad) {
  Checked checked;
  std::size_t refused = 0;  // rows the journal refuses: too long, or an id an earlier row has
  checked.file = ReadBatchFile(
      file, sender,
      [&](Row&& row) {
        const int segments = MeasureMessage(row.message).segments;
        if (segments < 1 || segments > kMostParts) {
          ++refused;
          return onBad({row.row, row.line,
                        "the message is " + (segments < 1 ? std::string("too long to count") :
                                             std::to_string(segments) + " parts") +
                            "; a message can be at most " + std::to_string(kMostParts) + " parts"});
        }
        if (row.id.empty()) row.id = DefaultRowId(job, row.row);
        const std::int64_t parts = Parts(row);
        const std::vector<std::string> ids = MessageIds(row.id, RecipientCount(row.to));
        if (const std::optional<std::size_t> earlier = journal.AddRow(row, ids, parts)) {
          ++refused;
          std::string reason = "the id \"" + row.id + "\"";
          if (ids.size() > 1) reason += " (with -1 to -" + std::to_string(ids.size()) + " for its recipients)";
          return onBad({row.row, row.line, reason + " is on an earlier row too (line " + std::to_string(*earlier) + ")"});
        }
        ++checked.good;
        checked.parts += parts;
      },
      onBad);
  checked.file.bad += refused;
  return checked;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void RemoveJournalFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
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
// A row is marked after its rate slot comes, not before: a row waiting for its slot has not
// left, and a crash meanwhile must leave it pending. Without a rate cap, `ticket` is the mark
// queued ahead, while an earlier row was in flight.
void SendWithRetries(Shared& run, std::size_t worker, const Row& row, std::optional<JournalWriter::Ticket> ahead,
                     const std::function<void()>& whileInFlight) {
  const std::size_t recipients = RecipientCount(row.to);
  const std::string ids = YourMessageIds(row.id, recipients);
  bool marked = ahead.has_value();
  JournalWriter::Ticket ticket = ahead.value_or(0);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) marked = false;
    if (!run.rate.Wait(run.stopped)) {
      // Stopped before it left: a mark queued ahead is undone; a row never marked is as it was.
      if (marked) {
        run.writer.Await(ticket);
        run.writer.Record(row.row, {attempt == 0 ? RowState::Pending : RowState::Failed, std::nullopt, {}, {},
                                    "not sent: stopped"});
      }
      return;
    }
    if (!marked) ticket = run.writer.MarkSendingSoon(row.row);
    run.writer.Await(ticket);
    if (!run.rate.Depart(run.stopped)) {
      run.writer.Record(row.row, {attempt == 0 ? RowState::Pending : RowState::Failed, std::nullopt, {}, {},
                                  "not sent: stopped"});
      return;
    }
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
  // Once stopped, a row taken is left unmarked, and so pending; under a rate cap it is marked
  // only once its slot has come.
  if (!run.stopped() && run.plan.rate <= 0) taken.mark = run.writer.MarkSendingSoon(taken.row.row);
  return taken;
}

// Each worker marks its next rows while its current request is in flight, so that the sync
// of the journal overlaps the exchanges instead of adding to them. How far ahead follows how
// long a commit takes against how long a row takes: against a distant gateway, where a row
// takes ten commits or more, the journal costs little, and a worker marks its next row
// only once the current one is done; against one nearby it marks this many ahead. A crash
// leaves them all sending (unknown), though only one was on its way.
constexpr std::size_t kMostMarkedAhead = 4;

std::size_t MarkedAhead(double rowMicros, double commitMicros, bool rateCapped) {
  if (rateCapped) return 0;  // the pace is the cap's, and a row is marked only in its slot
  if (rowMicros <= 0) return 1;  // nothing measured yet
  return rowMicros >= 10 * commitMicros ? 0 : kMostMarkedAhead;
}

void Worker(Shared& run, std::size_t worker) {
  try {
    std::deque<Taken> ahead;
    double rowMicros = 0;
    const auto topUp = [&] {
      const std::size_t wanted = MarkedAhead(rowMicros, run.writer.CommitMicros(), run.plan.rate > 0);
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
      if (!current.mark && run.plan.rate <= 0) break;  // taken once stopped
      const auto started = std::chrono::steady_clock::now();
      SendWithRetries(run, worker, current.row, current.mark, topUp);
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

// Sends the rows the journal still has to send; the writer records them in `journal`, or
// nowhere without one.
Counts Send(const Plan& plan, Sender& sender, StopToken stop, Observer& observer, Journal* journal,
            std::size_t toSend) {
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

  // The rows are read on a connection of their own: the writer's belongs to its thread.
  Journal source(plan.journal, Journal::Access::ReadOnly);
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
    // A chunk at a time, each read in a short transaction of its own, so that the log can be
    // checkpointed meanwhile; the queue is bounded, so a long batch is never held.
    constexpr std::size_t kChunk = 512;
    for (std::size_t after = 0; !run.stopped();) {
      std::vector<Row> rows = source.RowsToSend(after, kChunk, plan.resendUnknown);
      if (rows.empty()) break;
      after = rows.back().row;
      for (Row& row : rows) {
        if (run.stopped() || !queue.Push(std::move(row))) break;
      }
    }
  } catch (...) {
    // The journal could not be read: the rows in flight end, and then the error is told.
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

std::string DefaultJournalPath(const std::string& file) {
  char* real = ::realpath(file.c_str(), nullptr);
  const std::string path = real ? std::string(real) : file;
  std::free(real);
  return path + ".journal";
}

Batch::Batch(const Plan& plan, const std::function<void(const BadRow&)>& onBad) : _plan(plan) {
  if (plan.rate != 0 && !(plan.rate >= kSlowestRate && plan.rate <= kFastestRate)) {
    throw InputError("a rate of " + std::to_string(plan.rate) + " sends a second cannot space sends");
  }
  if (plan.parallel < 1) throw InputError("a batch needs at least one worker");
  _lock = std::make_unique<JournalLock>(plan.journal);
  const bool existed = Exists(plan.journal);
  auto journal = std::make_unique<Journal>(plan.journal, Journal::Access::ReadWrite);
  if (journal->Empty()) {
    _sender = plan.sender.value_or("");
    _ptp = plan.ptp.value_or(false);
    const std::string job = NewJobId();
    bool refused = false;
    {
      sqlite::Transaction transaction(journal->Database());
      journal->CreateSchema();
      _file = Fill(*journal, plan.file, _sender, job, onBad);
      // With bad rows not to be skipped nothing is to be sent: the transaction is rolled back.
      refused = _file.file.bad > 0 && !plan.skipBad;
      if (!refused) {
        journal->SetSetting("file", plan.file);
        journal->SetSetting("sha256", _file.file.sha256);
        journal->SetSetting("job", job);
        journal->SetSetting("options", RecordedOptions(_sender, _ptp));
        journal->SetSetting("created", IsoDateTime(Now()));
        journal->SetSetting("bad", std::to_string(_file.file.bad));
        journal->SetSetting("file rows", std::to_string(_file.file.rows));
        journal->SetSetting("parts", std::to_string(_file.parts));
        journal->Seal();
        transaction.Commit();
      }
    }
    if (refused) {
      // No journal is left that a later run would take as this file's.
      journal.reset();
      if (!existed) RemoveJournalFiles(plan.journal);
      return;
    }
  } else {
    // The options the journal was made with, unless the plan gives others.
    const nlohmann::json recorded = nlohmann::json::parse(journal->Setting("options").value_or("{}"), nullptr, false);
    const std::string recordedSender = recorded.is_object() ? recorded.value("sender", "") : "";
    const bool recordedPtp = recorded.is_object() && recorded.value("ptp", false);
    _sender = plan.sender.value_or(recordedSender);
    _ptp = plan.ptp.value_or(recordedPtp);
    if (_sender != recordedSender || _ptp != recordedPtp) {
      throw InputError("the journal " + plan.journal + " was written with other options (" +
                       journal->Setting("options").value_or("") + "); give the same --ptp and --sender to resume");
    }
    const FileSummary file = ReadBatchFile(plan.file, _sender, [](Row&&) {}, [](const BadRow&) {});
    if (journal->Setting("sha256") != file.sha256) {
      throw InputError("the journal " + plan.journal + " belongs to another file (its checksum differs from " +
                       plan.file + "'s); give --journal a new path to start afresh");
    }
    sqlite::Transaction transaction(journal->Database());
    if (journal->Version() < kJournalVersion) journal->Upgrade(plan.file, _sender);
    // This run holds the lock: a row still marked sending was in flight when another stopped.
    journal->SettleInFlight();
    transaction.Commit();
    _file.file = file;
    _file.file.bad = static_cast<std::size_t>(std::stoull(journal->Setting("bad").value_or("0")));
    _file.good = journal->Totals().Total();
    _file.parts = std::stoll(journal->Setting("parts").value_or("0"));
  }
  _toSend = journal->CountToSend(plan.resendUnknown);
  _journal = std::move(journal);
}

Batch::~Batch() = default;

Counts Batch::Totals() const { return _journal ? _journal->Totals() : Counts{}; }

Counts Batch::Run(batch::Sender& sender, StopToken stop, Observer& observer) {
  if (!_journal) throw std::logic_error("a batch with bad rows that are not skipped cannot run");
  if (_plan.withoutJournal) return Send(_plan, sender, stop, observer, nullptr, _toSend);
  (void)Send(_plan, sender, stop, observer, _journal.get(), _toSend);
  return _journal->Totals();
}

Counts Run(const Plan& plan, Sender& sender, StopToken stop, Observer& observer) {
  Batch batch(plan, [](const BadRow&) {});
  return batch.Run(sender, stop, observer);
}

Checked DryRun(const std::string& file, const std::string& sender, const std::function<void(const BadRow&)>& onBad) {
  Journal scratch = Journal::Scratch();
  sqlite::Transaction transaction(scratch.Database());
  scratch.CreateSchema();
  return Fill(scratch, file, sender, "dry-run", onBad);
}

}  // namespace zelsms::batch
