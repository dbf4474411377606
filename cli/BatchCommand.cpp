#include "BatchCommand.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <zelsms/DateTime.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/MessageLength.h>

#include "BatchFile.h"
#include "BoundedQueue.h"
#include "Failure.h"
#include "Journal.h"
#include "JournalWriter.h"
#include "Progress.h"
#include "RateLimiter.h"
#include "RowSender.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;

constexpr int kInterrupted = 130;
constexpr int kAttempts = 3;  // a row whose send failed before reaching the gateway is tried again
constexpr std::size_t kBadRowsShown = 20;

std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) { gStop = true; }

// SIGINT and SIGTERM stop the batch between rows for as long as it runs.
class StopSignals {
 public:
  StopSignals() {
    gStop = false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &_oldInt);
    sigaction(SIGTERM, &action, &_oldTerm);
  }
  ~StopSignals() {
    sigaction(SIGINT, &_oldInt, nullptr);
    sigaction(SIGTERM, &_oldTerm, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction _oldInt {};
  struct sigaction _oldTerm {};
};

// One batch at a time per journal: a second run on the same journal would send rows twice.
class JournalLock {
 public:
  explicit JournalLock(const std::string& path) : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (_fd < 0) throw Failure(kUsage, "cannot open the journal " + path);
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(_fd);
      throw Failure(kUsage, "the journal " + path + " is in use by another zelsms batch");
    }
  }
  ~JournalLock() { ::close(_fd); }
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

 private:
  int _fd;
};

std::int64_t Parts(const BatchRow& row) {
  return static_cast<std::int64_t>(RecipientCount(row.to)) * std::max(1, MeasureMessage(row.message).segments);
}

struct Checked {
  BatchFileSummary file;
  std::size_t good = 0;
  std::int64_t parts = 0;
};

// The whole file, read before anything is sent; bad rows are named with their lines.
Checked CheckFile(const Arguments& a) {
  Checked checked;
  std::size_t named = 0;
  checked.file = ReadBatchFile(
      a.batchFile, a.sender,
      [&](BatchRow&& row) {
        ++checked.good;
        checked.parts += Parts(row);
      },
      [&](const BadRow& bad) {
        if (named++ < kBadRowsShown) {
          std::cerr << "zelsms: " << a.batchFile << " line " << bad.line << ": " << bad.reason << '\n';
        }
      });
  const std::size_t bad = checked.file.bad;
  if (bad > kBadRowsShown) std::cerr << "zelsms: ... and " << bad - kBadRowsShown << " more bad rows\n";
  if (bad > 0 && !a.skipBad) {
    throw Failure(kUsage, std::to_string(bad) + (bad == 1 ? " bad row" : " bad rows") + " in " + a.batchFile +
                              "; nothing was sent (--skip-bad sends the good ones)");
  }
  return checked;
}

int DryRun(const Arguments& a, const Checked& checked) {
  if (a.global.json) {
    std::cout << json{{"dryRun", true}, {"rows", checked.good}, {"bad", checked.file.bad}, {"parts", checked.parts},
                      {"credit", checked.parts}}
                     .dump()
              << '\n';
  } else {
    std::cout << "rows    " << checked.good << (checked.file.bad ? " (and " + std::to_string(checked.file.bad) + " bad, skipped)" : "")
              << "\nparts   " << checked.parts << "\ncredit  " << checked.parts << " (one per part and recipient)\n";
  }
  return kSucceeded;
}

std::string NewJobId() {
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) id += kDigits[random() % 16];
  return id;
}

std::string RecordedOptions(const Arguments& a) { return json{{"ptp", a.ptp}, {"sender", a.sender}}.dump(); }

// A new journal gets the file's checksum, the options and every row as pending, in one
// transaction: a crash half way leaves a journal that is new again.
void CreateJournal(Journal& journal, const Arguments& a, const Checked& checked) {
  const std::string job = NewJobId();
  journal.Begin();
  journal.SetSetting("file", a.batchFile);
  journal.SetSetting("sha256", checked.file.sha256);
  journal.SetSetting("job", job);
  journal.SetSetting("options", RecordedOptions(a));
  journal.SetSetting("created", IsoDateTime(Now()));
  ReadBatchFile(
      a.batchFile, a.sender,
      [&](BatchRow&& row) { journal.AddRow({row.row, row.line, row.id.empty() ? job + "-" + std::to_string(row.row) : row.id, row.to, Parts(row)}); },
      [](const BadRow&) {});
  journal.Commit();
}

void CheckJournalFits(Journal& journal, const Arguments& a, const Checked& checked, const std::string& path) {
  if (journal.Setting("sha256") != checked.file.sha256) {
    throw Failure(kUsage, "the journal " + path + " belongs to another file (its checksum differs from " +
                              a.batchFile + "'s); give --journal a new path to start afresh");
  }
  if (journal.Setting("options") != RecordedOptions(a)) {
    throw Failure(kUsage, "the journal " + path + " was written with other options (" +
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
struct Run {
  const Arguments& a;
  JournalWriter& writer;
  RateLimiter& rate;
  Progress& progress;
  BoundedQueue<BatchRow>& queue;
  std::exception_ptr error;
  std::mutex errorMutex;
};

void Backoff(int attempt) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 << attempt);
  while (!gStop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A row whose mark `ticket` was queued: it is sent once its rate slot comes and the mark is
// on disk, and tried again while nothing reached the gateway.
void SendWithRetries(Run& run, ZelSmsClass& client, const BatchRow& row, JournalWriter::Ticket ticket,
                     const std::function<void()>& whileInFlight) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) ticket = run.writer.MarkSendingSoon(row.row);
    if (!run.rate.Wait(gStop)) {
      // Stopped before it left: it was marked, but it was not sent.
      run.writer.Await(ticket);
      run.writer.Record(row.row, {attempt == 0 ? RowState::Pending : RowState::Failed, std::nullopt, {}, {}, "not sent: stopped"});
      return;
    }
    run.writer.Await(ticket);
    if (attempt == 0) whileInFlight();
    const RowOutcome outcome = SendRow(client, row, run.a.ptp);
    run.writer.Record(row.row, outcome);
    if (outcome.state != RowState::Failed || attempt + 1 == kAttempts) return run.progress.Done(outcome.state);
    Backoff(attempt);
  }
}

// A row a worker has taken from the queue, and whether its mark has been queued.
struct Taken {
  BatchRow row;
  std::optional<JournalWriter::Ticket> mark;
};

std::optional<Taken> TakeAndMark(Run& run) {
  std::optional<BatchRow> row = run.queue.Pop();
  if (!row) return std::nullopt;
  Taken taken{std::move(*row), std::nullopt};
  // Once stopped, a row taken is left unmarked, and so pending.
  if (!gStop) taken.mark = run.writer.MarkSendingSoon(taken.row.row);
  return taken;
}

// Each worker marks its next rows while its current request is in flight, so that the sync
// of the journal overlaps the exchanges instead of adding to them. How far ahead follows how
// long a commit takes against how long a row takes: against a distant gateway, where a row
// takes ten commits or more, the journal costs little, and a worker marks its next row
// only once the current one is done; against one nearby it marks this many ahead. A crash leaves them all sending (unknown), though
// only one was on its way.
constexpr std::size_t kMostMarkedAhead = 4;

std::size_t MarkedAhead(double rowMicros, double commitMicros) {
  if (rowMicros <= 0) return 1;  // nothing measured yet
  return rowMicros >= 10 * commitMicros ? 0 : kMostMarkedAhead;
}

void Worker(Run& run, ZelSmsClass client) {
  try {
    std::deque<Taken> ahead;
    double rowMicros = 0;
    const auto topUp = [&] {
      const std::size_t wanted = MarkedAhead(rowMicros, run.writer.CommitMicros());
      while (ahead.size() < wanted && !gStop) {
        std::optional<Taken> taken = TakeAndMark(run);
        if (!taken) return;
        ahead.push_back(std::move(*taken));
      }
    };
    if (std::optional<Taken> first = TakeAndMark(run)) ahead.push_back(std::move(*first));
    while (!ahead.empty() && !gStop) {
      Taken current = std::move(ahead.front());
      ahead.pop_front();
      if (!current.mark) break;
      const auto started = std::chrono::steady_clock::now();
      SendWithRetries(run, client, current.row, *current.mark, topUp);
      const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
      rowMicros = rowMicros == 0 ? micros : (7 * rowMicros + micros) / 8;
      if (ahead.empty() && !gStop) {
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
    if (gStop) run.queue.Close(true);
  } catch (...) {
    // The journal could not be written: no row may leave without its mark, so all stop.
    std::lock_guard lock(run.errorMutex);
    if (!run.error) run.error = std::current_exception();
    gStop = true;
    run.queue.Close(true);
  }
}

void PrintSummary(const Arguments& a, const JournalCounts& counts) {
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (a.global.json) {
    std::cout << json{{"total", counts.Total()},          {"sent", counts.Of(RowState::Sent)},
                      {"refused", counts.Of(RowState::Refused)}, {"failed", counts.Of(RowState::Failed)},
                      {"unknown", unknown},                {"pending", counts.Of(RowState::Pending)},
                      {"parts", counts.sentParts}}
                     .dump()
              << '\n';
    return;
  }
  std::cout << "total    " << counts.Total() << "\nsent     " << counts.Of(RowState::Sent) << "\nrefused  "
            << counts.Of(RowState::Refused) << "\nfailed   " << counts.Of(RowState::Failed) << "\nunknown  " << unknown
            << "\npending  " << counts.Of(RowState::Pending) << "\nparts    " << counts.sentParts << '\n';
}

int BatchExitCode(const JournalCounts& counts, bool interrupted) {
  if (interrupted) return kInterrupted;
  if (counts.Of(RowState::Failed) + counts.Of(RowState::Unknown) + counts.Of(RowState::Sending) +
          counts.Of(RowState::Pending) > 0) {
    return kNoAnswer;
  }
  return counts.Of(RowState::Refused) > 0 ? kRefused : kSucceeded;
}

void Advise(const Arguments& a, const JournalCounts& counts, const std::string& path) {
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (unknown > 0) {
    std::cerr << "zelsms: " << unknown << (unknown == 1 ? " row is" : " rows are")
              << " unknown: the gateway may have them, so they are not sent again. `zelsms batch-report " << path
              << " --csv` lists them; run the batch again with --resend-unknown to send them anyway (with their same ids)\n";
  }
  const std::size_t rest = counts.Of(RowState::Failed) + counts.Of(RowState::Pending);
  if (rest > 0) {
    std::cerr << "zelsms: " << rest << (rest == 1 ? " row was" : " rows were") << " not sent; run `zelsms batch "
              << a.batchFile << (a.journal.empty() ? "" : " --journal " + path) << "` again to send them\n";
  }
}

}  // namespace

int Batch(const Arguments& a) {
  const Checked checked = CheckFile(a);
  if (a.dryRun) return DryRun(a, checked);
  Session session(a.global, true);
  const std::string path = a.journal.empty() ? a.batchFile + ".journal" : a.journal;

  const JournalLock lock(path);
  Journal journal(path, true);
  if (!journal.Setting("sha256")) {
    CreateJournal(journal, a, checked);
  } else {
    CheckJournalFits(journal, a, checked, path);
  }
  const std::string job = journal.Setting("job").value_or("");
  const std::vector<RowState> states = journal.States();
  std::size_t toSend = 0;
  for (std::size_t r = 1; r < states.size(); ++r) toSend += ToSend(states[r], a.resendUnknown) ? 1 : 0;

  const StopSignals signals;
  bool interrupted = false;
  {
    JournalWriter writer(a.withoutJournal ? nullptr : &journal);
    RateLimiter rate(a.rate);
    Progress progress(toSend);
    BoundedQueue<BatchRow> queue(1024);
    Run run{a, writer, rate, progress, queue, nullptr, {}};
    // The session's bounds (--timeout), with the connection kept from one row to the next.
    TransportOptions transport = session.Client().GetTransportOptions();
    transport.reuseConnection = true;
    session.Client().SetTransportOptions(transport);
    std::vector<std::thread> workers;
    for (int k = 0; k < a.parallel; ++k) workers.emplace_back(Worker, std::ref(run), session.Client());
    const auto joinWorkers = [&] {
      for (std::thread& worker : workers) worker.join();
    };
    try {
      // Streamed again: only the rows still to send are queued, and the queue is bounded.
      ReadBatchFile(
          a.batchFile, a.sender,
          [&](BatchRow&& row) {
            if (gStop || row.row >= states.size() || !ToSend(states[row.row], a.resendUnknown)) return;
            if (row.id.empty()) row.id = job + "-" + std::to_string(row.row);
            queue.Push(std::move(row));
          },
          [](const BadRow&) {});
    } catch (...) {
      // The file could not be read again: the rows in flight end, and then the error is told.
      gStop = true;
      queue.Close(true);
      joinWorkers();
      throw;
    }
    queue.Close(false);
    joinWorkers();
    progress.Finish();
    writer.Close();
    if (run.error) std::rethrow_exception(run.error);
    interrupted = gStop;
    if (a.withoutJournal) {
      // Nothing was recorded: what this run did is all there is to report.
      const bool complete = progress.Count(RowState::Sent) == toSend;
      return interrupted ? kInterrupted : complete ? kSucceeded : kNoAnswer;
    }
  }
  const JournalCounts counts = journal.Counts();
  PrintSummary(a, counts);
  Advise(a, counts, path);
  if (interrupted) std::cerr << "zelsms: stopped; the journal " << path << " says where to go on from\n";
  return BatchExitCode(counts, interrupted);
}

void BatchOptions(CLI::App& command, Arguments& a) {
  command.add_option("FILE", a.batchFile, "CSV with a header: to, message, and optionally sender, at, id")
      ->required()
      ->check(CLI::ExistingFile);
  command.add_option("--journal", a.journal, "the journal (default: FILE.journal); give the same one to resume");
  command.add_option("--parallel", a.parallel, "workers sending at once")->check(CLI::Range(1, 64))->capture_default_str();
  command.add_option("--rate", a.rate, "at most this many sends a second, over all workers (default: no limit)")
      ->check(CLI::PositiveNumber);
  command.add_flag("--ptp", a.ptp, "point to point (PtpSms) instead of a group send (GroupSms)");
  command.add_option("--sender", a.sender, "the sender number for rows without one");
  command.add_flag("--dry-run", a.dryRun, "check the file and print its rows, parts and credit; send nothing");
  command.add_flag("--skip-bad", a.skipBad, "send the good rows when some are bad (they are named on standard error)");
  command.add_flag("--resend-unknown", a.resendUnknown,
                   "send again the rows that may have reached the gateway (unknown, or in flight at a crash)");
  // What the journal costs, for the benchmarks: a run that records nothing.
  command.add_flag("--bench-without-journal", a.withoutJournal)->group("");
}

int BatchReport(const Arguments& a) {
  Journal journal(a.journal, false);
  if (!journal.Setting("sha256")) throw Failure(kUsage, a.journal + " holds no batch");
  if (a.csv) {
    std::cout << "line,id,to,state,status,zelIds,reason\n";
    const auto quoted = [](const std::string& text) {
      std::string out = "\"";
      for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      return out + "\"";
    };
    journal.ForEachRow([&](const Journal::ReportRow& row) {
      const char* status = row.status ? Name(static_cast<TSmsReturn>(*row.status)) : nullptr;
      std::cout << row.line << ',' << quoted(row.id) << ',' << quoted(row.to) << ',' << Name(row.state) << ','
                << (status ? status : (row.status ? std::to_string(*row.status) : "")) << ',' << quoted(row.zelIds)
                << ',' << quoted(row.reason) << '\n';
    });
    return kSucceeded;
  }
  PrintSummary(a, journal.Counts());
  return kSucceeded;
}

void BatchReportOptions(CLI::App& command, Arguments& a) {
  command.add_option("JOURNAL", a.journal, "the journal a batch wrote")->required()->check(CLI::ExistingFile);
  command.add_flag("--csv", a.csv, "one CSV line per row: line, id, to, state, status, zel ids, reason");
}

}  // namespace zelsms::cli
