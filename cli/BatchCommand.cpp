#include "BatchCommand.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <zelsms/Answers.h>
#include <zelsms/batch/BatchFile.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/GatewaySender.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "BatchTrack.h"
#include "EngineErrors.h"
#include "Failure.h"
#include "Progress.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;
using batch::RowState;

constexpr std::size_t kBadRowsShown = 20;

std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int) { gStop = true; }

// SIGINT and SIGTERM become the run's stop token for as long as it runs. SIGPIPE is ignored:
// a reader of the progress that went away (`2>&1 | head`) would otherwise kill the run with
// rows in flight and outcomes not yet recorded; the write fails instead.
class StopSignals {
 public:
  StopSignals() {
    gStop = false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &_oldInt);
    sigaction(SIGTERM, &action, &_oldTerm);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &_oldPipe);
  }
  ~StopSignals() {
    sigaction(SIGINT, &_oldInt, nullptr);
    sigaction(SIGTERM, &_oldTerm, nullptr);
    sigaction(SIGPIPE, &_oldPipe, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  [[nodiscard]] batch::StopToken Token() const { return batch::StopToken(gStop); }
  [[nodiscard]] bool Stopped() const { return gStop; }

 private:
  struct sigaction _oldInt {};
  struct sigaction _oldTerm {};
  struct sigaction _oldPipe {};
};

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Names each bad row with its line, the first few of them.
class BadRows {
 public:
  explicit BadRows(const std::string& file) : _file(file) {}
  void operator()(const batch::BadRow& bad) {
    if (++_count <= kBadRowsShown) std::cerr << "zelsms: " << _file << " line " << bad.line << ": " << bad.reason << '\n';
  }
  // After the file: how many more there were, and whether the run may go on.
  void Check(bool skipBad) const {
    if (_count > kBadRowsShown) std::cerr << "zelsms: ... and " << _count - kBadRowsShown << " more bad rows\n";
    if (_count > 0 && !skipBad) {
      throw Failure(kUsage, std::to_string(_count) + (_count == 1 ? " bad row" : " bad rows") + " in " + _file +
                                "; nothing was sent (--skip-bad sends the good ones)");
    }
  }

 private:
  std::string _file;
  std::size_t _count = 0;
};

// A file that is not CSV at all cannot be sent in part: say so when --skip-bad was asked for.
template <typename Call>
auto Reading(const BatchArguments& a, Call call) {
  try {
    return Engine(call);
  } catch (const Failure& failure) {
    const std::string what = failure.what();
    if (what.find(": not CSV") == std::string::npos) throw;
    throw Failure(failure.Code(), what + (a.skipBad ? "; --skip-bad skips bad rows, not a file that is not CSV" : "") +
                                      "; nothing was sent");
  }
}

int DryRun(const GlobalOptions& global, const batch::Checked& checked) {
  if (global.json) {
    std::cout << json{{"dryRun", true}, {"rows", checked.good}, {"bad", checked.file.bad}, {"parts", checked.parts},
                      {"credit", checked.parts}}
                     .dump()
              << '\n';
  } else {
    std::cout << "rows    " << checked.good
              << (checked.file.bad ? " (and " + std::to_string(checked.file.bad) + " bad, skipped)" : "")
              << "\nparts   " << checked.parts << "\ncredit  " << checked.parts << " (one per part and recipient)\n";
  }
  return kSucceeded;
}

int BatchExitCode(const batch::Counts& counts, bool interrupted) {
  if (interrupted) return kInterrupted;
  if (counts.Of(RowState::Failed) + counts.Of(RowState::Unknown) + counts.Of(RowState::Sending) +
          counts.Of(RowState::Pending) > 0) {
    return kNoAnswer;
  }
  return counts.Of(RowState::Refused) > 0 ? kRefused : kSucceeded;
}

void Advise(const BatchArguments& a, const batch::Counts& counts, const std::string& path) {
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (unknown > 0) {
    std::cerr << "zelsms: " << unknown << (unknown == 1 ? " row is" : " rows are")
              << " unknown: the gateway may have them, so they are not sent again. `zelsms batch-report " << path
              << " --csv` lists them; run the batch again with --resend-unknown to send them anyway (with their same "
                 "ids)\n";
  }
  const std::size_t rest = counts.Of(RowState::Failed) + counts.Of(RowState::Pending);
  if (rest > 0) {
    std::cerr << "zelsms: " << rest << (rest == 1 ? " row was" : " rows were") << " not sent; run `zelsms batch "
              << a.file << (a.journal.empty() ? "" : " --journal " + path) << "` again to send them\n";
  }
}

}  // namespace

// batch --track: the rows sent, then tracked under the same journal (the batch's lock is
// released first: tracking takes it again). One summary at the end, with the roll-up. The
// send's exit code, when it is not success, else the tracking's.
int SendAndTrack(const Arguments& arguments, const std::string& journal, const batch::Counts& sent,
                 std::size_t skipped, Session& session) {
  const int sendCode = BatchExitCode(sent, false);
  bool stopped = false;
  const batch::DeliveryCounts delivery = TrackJournal(arguments.global, arguments.batch.tracking, journal, session, stopped);
  const batch::Counts counts = Engine([&] { return batch::JournalReport(journal).Totals(); });
  PrintSummary(arguments.global, counts, &delivery, skipped);
  Advise(arguments.batch, counts, journal);
  if (sendCode != kSucceeded) return sendCode;
  return stopped ? kInterrupted : kSucceeded;
}

void PrintSummary(const GlobalOptions& global, const batch::Counts& counts, const batch::DeliveryCounts* delivery,
                  std::size_t skipped) {
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (global.json) {
    json line{{"total", counts.Total()},
                      {"sent", counts.Of(RowState::Sent)},
                      {"refused", counts.Of(RowState::Refused)},
                      {"failed", counts.Of(RowState::Failed)},
                      {"unknown", unknown},
                      {"pending", counts.Of(RowState::Pending)},
                      {"parts", counts.sentParts}};
    if (delivery) {
      line["delivery"] = {{"delivered", delivery->delivered},
                          {"failed", delivery->failed},
                          {"pending", delivery->pending},
                          {"expired", delivery->expired}};
      line["failedBy"] = delivery->failedBy;
    }
    std::cout << line.dump() << '\n';
    return;
  }
  std::cout << "total    " << counts.Total() << "\nsent     " << counts.Of(RowState::Sent) << "\nrefused  "
            << counts.Of(RowState::Refused) << "\nfailed   " << counts.Of(RowState::Failed) << "\nunknown  " << unknown
            << "\npending  " << counts.Of(RowState::Pending) << "\nparts    " << counts.sentParts << '\n';
  if (delivery) {
    std::cout << "delivery delivered " << delivery->delivered << ", failed " << delivery->failed;
    if (!delivery->failedBy.empty()) {
      std::string reasons;
      for (const auto& [reason, n] : delivery->failedBy) reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(n);
      std::cout << " (" << reasons << ")";
    }
    std::cout << ", pending " << delivery->pending << ", expired " << delivery->expired << '\n';
  }
  if (skipped > 0) std::cout << "skipped  " << skipped << (skipped == 1 ? " bad row" : " bad rows") << " of the file\n";
}

int Batch(const Arguments& arguments) {
  const BatchArguments& a = arguments.batch;
  BadRows bad(a.file);
  if (a.dryRun) {
    const batch::Checked checked =
        Reading(a, [&] { return batch::DryRun(a.file, a.sender.value_or(""), std::ref(bad)); });
    bad.Check(a.skipBad);
    return DryRun(arguments.global, checked);
  }
  if (a.journal.empty() && !IsRegularFile(a.file)) {
    // A pipe (<(...)) has no path to keep a journal beside, and a second run reads another.
    throw Failure(kUsage, a.file + " is not a regular file (a pipe?): give --journal PATH for its journal");
  }
  batch::Plan plan;
  plan.file = a.file;
  plan.journal = a.journal.empty() ? batch::DefaultJournalPath(a.file) : a.journal;
  plan.sender = a.sender;
  plan.ptp = a.ptp;
  plan.parallel = a.parallel;
  plan.rate = a.rate;
  plan.skipBad = a.skipBad;
  plan.resendUnknown = a.resendUnknown;
  plan.withoutJournal = a.withoutJournal;
  std::unique_ptr<batch::Batch> prepared =
      Reading(a, [&] { return std::make_unique<batch::Batch>(plan, std::ref(bad)); });
  bad.Check(a.skipBad);
  const std::size_t skipped = prepared->File().file.bad;
  if (prepared->ToSend() == 0) {
    const batch::Counts counts = prepared->Totals();
    std::cerr << "zelsms: nothing to send: " << counts.Of(RowState::Sent) << " rows already sent, "
              << counts.Of(RowState::Refused) << " refused\n";
    if (a.track) {
      prepared.reset();  // its lock, which tracking takes
      Session session(arguments.global, true);
      return SendAndTrack(arguments, plan.journal, counts, skipped, session);
    }
    PrintSummary(arguments.global, counts, nullptr, skipped);
    Advise(a, counts, plan.journal);
    return BatchExitCode(counts, false);
  }
  Session session(arguments.global, true);
  batch::GatewaySender sender(session.Client(), prepared->Ptp(), a.parallel);
  const StopSignals signals;
  Progress progress;
  const batch::Counts counts = Engine([&] { return prepared->Run(sender, signals.Token(), progress); });
  const bool interrupted = signals.Stopped();
  if (a.withoutJournal) {
    // Nothing was recorded: what this run did is all there is to report.
    const bool complete = counts.Of(RowState::Sent) == prepared->ToSend();
    return interrupted ? kInterrupted : complete ? kSucceeded : kNoAnswer;
  }
  if (a.track && !interrupted) {
    prepared.reset();
    return SendAndTrack(arguments, plan.journal, counts, skipped, session);
  }
  PrintSummary(arguments.global, counts, nullptr, skipped);
  Advise(a, counts, plan.journal);
  if (interrupted) std::cerr << "zelsms: stopped; the journal " << plan.journal << " says where to go on from\n";
  return BatchExitCode(counts, interrupted);
}

void BatchOptions(CLI::App& command, Arguments& arguments) {
  BatchArguments& a = arguments.batch;
  command.add_option("FILE", a.file, "CSV with a header: to, message, and optionally sender, at, id")
      ->required()
      ->check(CLI::ExistingFile);
  command.add_option("--journal", a.journal, "the journal (default: FILE.journal, beside the file's real path); give the same one to resume");
  command.add_option("--parallel", a.parallel, "workers sending at once")->check(CLI::Range(1, 64))->capture_default_str();
  command.add_option("--rate", a.rate, "at most this many sends a second, over all workers (default: no limit)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // strtod takes "nan" and "inf"; a rate must be a number that can space sends.
            char* end = nullptr;
            const double rate = std::strtod(text.c_str(), &end);
            const bool good = end != text.c_str() && *end == '\0' && std::isfinite(rate) &&
                              rate >= batch::kSlowestRate && rate <= batch::kFastestRate;
            static_assert(batch::kSlowestRate == 0.001 && batch::kFastestRate == 1e6, "say it below");
            return good ? std::string() : std::string("--rate: a number of sends a second from 0.001 to 1000000");
          },
          "RATE"));
  command.add_flag_callback(
      "--ptp", [&a] { a.ptp = true; },
      "point to point (PtpSms) instead of a group send (GroupSms); a resume takes it from the journal");
  command.add_option_function<std::string>(
      "--sender", [&a](const std::string& sender) { a.sender = sender; },
      "the sender number for rows without one; a resume takes it from the journal");
  command.add_flag("--dry-run", a.dryRun, "check the file and print its rows, parts and credit; send nothing");
  command.add_flag("--skip-bad", a.skipBad, "send the good rows when some are bad (they are named on standard error)");
  command.add_flag("--resend-unknown", a.resendUnknown,
                   "send again the rows that may have reached the gateway (unknown, or in flight at a crash)");
  CLI::Option* track = command.add_flag(
      "--track", a.track, "then ask how far each sent row got, as batch-track does, with its options below");
  TrackOptions(command, a.tracking, track);
  // What the journal costs, for the benchmarks: a run that records nothing.
  command.add_flag("--bench-without-journal", a.withoutJournal)->group("")->excludes(track);
}

int BatchReport(const Arguments& arguments) {
  const BatchReportArguments& a = arguments.batchReport;
  return Engine([&] {
    batch::JournalReport journal(a.journal);
    if (!a.csv) {
      const batch::DeliveryCounts delivery = journal.Deliveries();
      PrintSummary(arguments.global, journal.Totals(), &delivery);
      return kSucceeded;
    }
    std::cout << "line,id,to,state,status,zelIds,reason,delivery,deliveryStates,firstSeen,changed,final\n";
    const auto quoted = [](const std::string& text) {
      std::string out = "\"";
      for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      return out + "\"";
    };
    journal.ForEachRow([&](const batch::ReportRow& row) {
      // A status that names no code is shown as its number.
      const std::string_view name = row.status ? NameOf(static_cast<TSmsReturn>(*row.status)) : std::string_view();
      const std::string status = !name.empty() ? std::string(name) : row.status ? std::to_string(*row.status) : "";
      std::cout << row.line << ',' << quoted(row.id) << ',' << quoted(row.to) << ',' << batch::Name(row.state) << ','
                << status << ',' << quoted(row.zelIds) << ',' << quoted(row.reason) << ',' << Name(row.delivery) << ','
                << quoted(row.deliveryStates) << ',' << row.firstSeen << ',' << row.changed << ',' << row.final << '\n';
    });
    return kSucceeded;
  });
}

void BatchReportOptions(CLI::App& command, Arguments& arguments) {
  BatchReportArguments& a = arguments.batchReport;
  command.add_option("JOURNAL", a.journal, "the journal a batch wrote")->required()->check(CLI::ExistingFile);
  command.add_flag("--csv", a.csv,
                   "one CSV line per row: line, id, to, state, status, zel ids, reason, delivery, delivery states, "
                   "first seen, changed, final");
}

}  // namespace zelsms::cli
