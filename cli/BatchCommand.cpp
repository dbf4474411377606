/*
 * Carries out the batch and batch-report commands, and declares their options to CLI11. A batch
 * run turns the parsed arguments into a plan and lets the engine read the file and name its bad
 * rows. It then either prints a dry run or sends the rows through a gateway session under a
 * journal. The journal's counts decide the summary, the hints on what to run next and the exit
 * code, and with --track the run goes on into delivery tracking once the journal is released. A
 * report reads a journal alone, without a session, and writes it as a summary, as CSV or as an
 * HTML page.
 */
#include "BatchCommand.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <iterator>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <zelsms/MessageLength.h>
#include <zelsms/Utf8Validation.h>

#include <zelsms/Answers.h>
#include <zelsms/batch/BatchFile.h>
#include <zelsms/batch/Errors.h>
#include <zelsms/batch/GatewaySender.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Window.h>

#include "BatchTrack.h"
#include "Duration.h"
#include "EngineErrors.h"
#include "Failure.h"
#include "HtmlReport.h"
#include "JournalOptions.h"
#include "Printable.h"
#include "Progress.h"
#include "Session.h"
#include "ShellWord.h"
#include "StopSignals.h"
#include "Summary.h"
#include "TimeZone.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;
using batch::RowState;

constexpr std::size_t kBadRowsShown = 20;

// stat follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined gives false, the same as a pipe or a directory.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Names each bad row with its line, the first few of them.
class BadRows {
 public:
  // Keeps a reference to the console's error stream, which must outlive this object, but its own
  // copy of the file name.
  BadRows(const Console& c, const std::string& file) : _err(c.err), _file(file) {}
  // Called by the engine once for each bad row while it reads the file. It must stay cheap and
  // must not throw for a bad row: whether the run may go on is decided by Check, after the whole
  // file has been seen.
  void operator()(const batch::BadRow& bad) {
    // The reason quotes the file's own bytes, which no terminal may take for a command.
    if (++_count <= kBadRowsShown) {
      _err << "zelsms: " << Printable(_file) << " line " << bad.line << ": " << Printable(bad.reason) << '\n';
    }
  }
  // After the file: how many more there were, and whether the run may go on.
  void Check(bool skipBad) const {
    // The count goes on past the rows shown: with 23 bad rows, 20 were named as they came and this
    // line says "... and 3 more".
    if (_count > kBadRowsShown) _err << "zelsms: ... and " << _count - kBadRowsShown << " more bad rows\n";
    if (_count > 0 && !skipBad) {
      // Raised before the first send, because both callers run Check between reading the file and
      // sending, so "nothing was sent" holds.
      throw Failure(kUsage, std::to_string(_count) + (_count == 1 ? " bad row" : " bad rows") + " in " + _file +
                                "; nothing was sent (--skip-bad sends the good ones)");
    }
  }

 private:
  std::ostream& _err;
  std::string _file;
  // Counts every bad row, shown or not. The object is handed to the engine with std::ref, since a
  // copy would do the counting and leave this at 0, and Check would let a bad file through.
  std::size_t _count = 0;
};

// A file that is not CSV at all cannot be sent in part: say so when --skip-bad was asked for.
template <typename Call>
auto Reading(const BatchArguments& a, Call call) {
  // The inner catch sits inside the call given to Engine, so Engine meets the reworded error and
  // treats it like any other from the engine. Other exceptions pass through unchanged.
  return Engine([&] {
    try {
      return call();
    } catch (const batch::NotCsvError& error) {
      // The line number is carried over into the new error; only the text grows.
      throw batch::NotCsvError(std::string(error.what()) +
                                   (a.skipBad ? "; --skip-bad skips bad rows, not a file that is not CSV" : "") +
                                   "; nothing was sent",
                               error.Line());
    }
  });
}

// Joins line numbers for a message. `of` is how many there were in all, so lines {3, 8} of 5 give
// "3, 8, ..." and of 2 give "3, 8".
std::string Lines(const std::vector<std::size_t>& lines, std::size_t of) {
  std::string text;
  for (const std::size_t line : lines) text += (text.empty() ? "" : ", ") + std::to_string(line);
  return text + (of > lines.size() ? ", ..." : "");
}

// Gateways take numbers as digits; one with a space or a + may be refused row by row.
void SayNotDigitsOnly(const Console& c, const batch::Checked& checked) {
  // Says nothing when every recipient is digits only. The warning goes to the error stream, so it
  // never mixes with the output of a dry run.
  if (checked.notDigitsOnly == 0) return;
  c.err << "zelsms: warning: " << checked.notDigitsOnly
        << (checked.notDigitsOnly == 1 ? " recipient goes" : " recipients go")
        << " with more than digits (a space, a +; the first on line " << checked.notDigitsOnlyLine
        << "), which the gateway may refuse; --region sends digits only (unless --numbers as-written)\n";
}

// Prints what the engine's check found, as one JSON object or as text. It opens no session and
// writes no journal, and by now BadRows::Check has accepted the file, so any bad rows counted here
// are ones --skip-bad leaves out.
int DryRun(const Console& c, const GlobalOptions& global, const batch::Checked& checked, bool withTemplate) {
  const batch::Costliest& costliest = checked.costliest;
  if (global.json) {
    // Credit is the same number as parts, as one part to one recipient costs one credit.
    json out{{"dryRun", true}, {"rows", checked.good}, {"bad", checked.file.bad}, {"parts", checked.parts},
             {"credit", checked.parts}};
    if (costliest.line > 0) {
      out["costliest"] = {{"line", costliest.line},
                          {"parts", costliest.parts},
                          {"segments", costliest.segments},
                          {"encoding", Name(costliest.encoding)}};
    }
    // The counts from here on are written even when they are 0, so a script finds the keys in
    // every answer; the text form below leaves out the lines that would say 0. Only turnedUcs2
    // depends on the run, as it needs a template.
    out["excluded"] = checked.excluded;
    out["dropped"] = checked.dropped;
    out["repeated"] = checked.repeated;
    if (withTemplate) out["turnedUcs2"] = {{"rows", checked.turnedUcs2}, {"lines", checked.turnedUcs2Lines}};
    out["notDigitsOnly"] = {{"recipients", checked.notDigitsOnly}, {"line", checked.notDigitsOnlyLine}};
    json first = json::array();
    for (const batch::Checked::Shown& row : checked.first) {
      first.push_back({{"line", row.line}, {"to", row.to}, {"parts", row.parts}, {"message", row.message}});
    }
    out["first"] = std::move(first);
    c.out << JsonForTerminal(out.dump()) << '\n';
    SayNotDigitsOnly(c, checked);
    return kSucceeded;
  }
  c.out << "rows    " << checked.good
        << (checked.file.bad ? " (and " + std::to_string(checked.file.bad) + " bad, skipped)" : "")
        << "\nparts   " << checked.parts << "\ncredit  " << checked.parts << " (one per part and recipient)\n";
  if (checked.excluded + checked.dropped > 0) {
    c.out << "excluded " << checked.excluded << (checked.excluded == 1 ? " row" : " rows") << " (every recipient), "
          << checked.dropped << (checked.dropped == 1 ? " recipient" : " recipients")
          << " dropped in all by the exclusion lists\n";
  }
  if (checked.repeated > 0) {
    c.out << "repeats  " << checked.repeated << (checked.repeated == 1 ? " recipient" : " recipients")
          << " given again in the same row, sent once\n";
  }
  if (costliest.line > 0) {
    c.out << "costliest line " << costliest.line << ": " << costliest.segments
          << (costliest.segments == 1 ? " part" : " parts") << " a recipient, " << costliest.parts << " in all ("
          << Name(costliest.encoding) << ")\n";
  }
  if (withTemplate && checked.turnedUcs2 > 0) {
    c.out << "UCS-2   " << checked.turnedUcs2 << (checked.turnedUcs2 == 1 ? " row" : " rows")
          << " whose values turned the GSM-7 template into UCS-2 (line " << Lines(checked.turnedUcs2Lines, checked.turnedUcs2)
          << ")\n";
  }
  // Shows the first rows as they will be sent, after exclusions and the template, so `to` can be
  // empty when every recipient was excluded.
  for (const batch::Checked::Shown& row : checked.first) {
    c.out << "\nline " << row.line << " to " << (row.to.empty() ? "nobody (every recipient excluded)" : Printable(row.to))
          << ", " << row.parts << (row.parts == 1 ? " part" : " parts") << ":\n";
    std::string text = Printable(row.message, true);
    // Indents each line of the message. The test is <=, not <, so that an empty message still
    // prints one line. For "a\nb" (size 3) the first pass prints "a" and moves start to 2, the
    // second finds no break, takes end as 3, prints "b" and leaves start at 4, which ends the
    // loop.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      c.out << "  " << text.substr(start, end - start) << '\n';
      start = end + 1;
    }
  }
  SayNotDigitsOnly(c, checked);
  return kSucceeded;
}

// The template file's text; a final line break, which editors add, is no part of it.
std::optional<std::string> TemplateText(const std::string& path) {
  // No value means "no template given", which the engine must be able to tell from a template; an
  // empty template is refused further down.
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail bit set without the end-of-file bit, which is the
  // case caught here. Without it the file would be reported as empty.
  if (!in.good() && !in.eof()) throw Failure(kUsage, "cannot read the template " + path);
  // A byte-order mark, as some editors write, is no part of the text: kept, it would start
  // every message with U+FEFF and turn it into UCS-2.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // Takes off one line break at most, as LF or CRLF: "Hi\r\n" becomes "Hi", and "Hi\n\n" keeps its
  // first break as "Hi\n". The LF has to go first, or the CR before it would not be the last byte.
  if (text.size() >= 1 && text.back() == '\n') text.pop_back();
  if (text.size() >= 1 && text.back() == '\r') text.pop_back();
  // FindInvalidUtf8 gives an offset from 0, and the message counts from 1, so offset 0 is reported
  // as byte 1.
  if (const auto bad = FindInvalidUtf8(text)) {
    throw Failure(kUsage, "the template " + path + " is not UTF-8 (byte " + std::to_string(*bad + 1) + ")");
  }
  // Tested after the byte-order mark and the line break are gone, so a file holding nothing else
  // is refused as well.
  if (text.empty()) throw Failure(kUsage, "the template " + path + " is empty");
  return text;
}

// The worst outcome wins: a stop first, then rows not settled, then refusals. With 98 rows sent, 1
// refused and 1 unknown the code is kNoAnswer; with 98 sent and 2 refused it is kRefused.
int BatchExitCode(const batch::Counts& counts, bool interrupted) {
  if (interrupted) return kInterrupted;
  // Excluded rows are done: they are never to be sent.
  if (counts.Of(RowState::Failed) + counts.Of(RowState::Unknown) + counts.Of(RowState::Sending) +
          counts.Of(RowState::Pending) + counts.Of(RowState::Deferred) > 0) {
    return kNoAnswer;
  }
  return counts.Of(RowState::Refused) > 0 ? kRefused : kSucceeded;
}

// Writes hints to the error stream about rows that are not settled. `path` is the journal actually
// used, given or default. The texts hold whole commands, so each word taken from the user passes
// through ShellWord.
void Advise(const Console& c, const BatchArguments& a, const batch::Counts& counts, const std::string& path) {
  // A campaign in a database is named as well: the hints are commands that work as given.
  std::string campaign;
  if (batch::IsDatabaseJournal(path)) {
    campaign = " --campaign " + ShellWord(a.campaign.empty() ? batch::DefaultCampaign(a.file) : a.campaign);
    // The schema is named only when it differs from the options' default, which a command without
    // it would use anyway.
    if (a.pgSchema != "zelsms") campaign += " --pg-schema " + ShellWord(a.pgSchema);
  }
  // A row still marked as sending had its request started and no answer recorded, so it is as
  // uncertain as an unknown one and is not to be repeated without the user's word.
  const std::size_t unknown = counts.Of(RowState::Unknown) + counts.Of(RowState::Sending);
  if (unknown > 0) {
    c.err << "zelsms: " << unknown << (unknown == 1 ? " row is" : " rows are")
          << " unknown: the gateway may have them, so they are not sent again. `zelsms batch-report " << ShellWord(path)
          << campaign << " --csv` lists them; run the batch again with --resend-unknown to send them anyway (with their same "
             "ids)\n";
  }
  // These rows are certain not to have been taken, so plainly running the batch again picks them
  // up. They are kept apart from the unknown ones, which need --resend-unknown.
  const std::size_t rest = counts.Of(RowState::Failed) + counts.Of(RowState::Pending) + counts.Of(RowState::Deferred);
  if (rest > 0) {
    // --journal is repeated only when the user gave it; otherwise the same default is worked out
    // again from the file. A run that joined a campaign without a file gets a command without one.
    c.err << "zelsms: " << rest << (rest == 1 ? " row was" : " rows were") << " not sent; run `zelsms batch"
          << (a.file.empty() ? "" : " " + ShellWord(a.file)) << (a.journal.empty() ? "" : " --journal " + ShellWord(path))
          << campaign
          << "` again to send them\n";
  }
}

// A resume that was not given --rate or --window runs with the journal's: say so when they
// hold back what it would otherwise do.
void SayPaceFromJournal(const Console& c, const batch::Batch& prepared) {
  std::string taken;
  // A rate of 0 is no limit and holds nothing back, so it is not worth a line.
  if (prepared.RateFromJournal() && prepared.Rate() > 0) {
    std::ostringstream rate;
    // The classic locale keeps a point as the decimal mark and adds no grouping, so that the text
    // can be given back to --rate. A rate of 2.5 with a window reads "--rate 2.5 and --window
    // 08:00-20:00".
    rate.imbue(std::locale::classic());
    rate << prepared.Rate();
    taken = "--rate " + rate.str();
  }
  if (prepared.WindowFromJournal() && prepared.Window()) {
    taken += (taken.empty() ? "" : " and ") + std::string("--window ") + prepared.Window()->Text();
  }
  if (taken.empty()) return;
  c.err << "zelsms: " << taken << " from the journal, as the batch was last run (--rate 0 and --window always "
        << "lift them)\n";
}

// A campaign's window is read in the zone of the run that made it, whichever machine runs it
// now: said when that is not this one's. Before any thread starts (the zone is the program's).
void ReadWindowInItsZone(const Console& c, const batch::Batch& prepared, const std::string& ours) {
  const std::string& zone = prepared.WindowZone();
  // Nothing to do without a window, when the journal kept no zone, or when both zones are the
  // same.
  if (!prepared.Window() || zone.empty() || zone == ours) return;
  // The zone is text read from the journal, so it is checked to be a plain name before it is used
  // to set how this program reads local time.
  if (!PlainZoneName(zone)) {
    throw Failure(kUsage, "the campaign keeps a time zone that is not a zone's name; its window cannot be read");
  }
  ReadTimesIn(zone);
  c.err << "zelsms: --window " << prepared.Window()->Text() << " is read in " << zone
        << ", the campaign's time zone (this run's is " << (ours.empty() ? "not known" : ours) << ")\n";
}

// A row's dropped recipients: those excluded, and repeats of a recipient the row sends to.
// A repeat is kept in its place in the form of the number's first place, so a number whose
// places outnumber its dropped entries was dropped as a repeat: an excluded number is
// dropped from every place. `to` is the row's places without the excluded ones, so that a
// number is either sent to or excluded, never both.
struct Dropped {
  // Each is a comma-separated list, and may be empty.
  std::string to, excluded, repeated;
};
// With `to` "1,2,1" and `dropped` "1,3", number 1 has two places against one dropped entry, so it
// is a repeat, while 3 has none and was excluded; `to` stays "1,2,1". With `dropped` "1,1" the
// places no longer outnumber the entries, so 1 was excluded and `to` becomes "2".
Dropped DroppedOf(const std::string& to, const std::string& dropped) {
  const auto split = [](const std::string& list) {
    std::vector<std::string> items;
    // An empty list gives no items, rather than one empty item, which the other functions here
    // would take for a number.
    for (std::size_t start = 0; !list.empty() && start <= list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      items.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    return items;
  };
  const std::vector<std::string> places = split(to), gone = split(dropped);
  Dropped out;
  std::vector<std::string> excluded;
  for (const std::string& number : gone) {
    const bool repeat = std::count(places.begin(), places.end(), number) > std::count(gone.begin(), gone.end(), number);
    std::string& list = repeat ? out.repeated : out.excluded;
    list += (list.empty() ? "" : ",") + number;
    if (!repeat) excluded.push_back(number);
  }
  for (const std::string& number : places) {
    if (std::find(excluded.begin(), excluded.end(), number) != excluded.end()) continue;
    out.to += (out.to.empty() ? "" : ",") + number;
  }
  return out;
}

}  // namespace

// batch --track: the rows sent, then tracked under the same journal (the batch's lock is
// released first: tracking takes it again). One summary at the end, with the roll-up. The
// send's exit code, when it is not success, else the tracking's.
int SendAndTrack(const Console& c, const Arguments& arguments, const std::string& journal, const batch::Counts& sent,
                 std::size_t skipped, Session& session, const StopSignals& signals) {
  // Never counted as interrupted: both calls are made only for a send that was not stopped. The
  // caller must already have destroyed its Batch, or tracking could not take the journal's lock.
  const int sendCode = BatchExitCode(sent, false);
  const BatchArguments& a = arguments.batch;
  const std::string campaign = a.campaign.empty() ? batch::DefaultCampaign(a.file) : a.campaign;
  // Filled in by TrackJournal, and told apart from a failure, which comes as an exception.
  bool stopped = false;
  batch::DeliveryCounts delivery;
  try {
    delivery = TrackJournal(c, a.tracking, journal, campaign, a.pgSchema, session, signals, stopped);
  } catch (const Failure& failure) {
    // The rows were sent whatever became of the tracking: a script reads that first.
    PrintSummary(c, arguments.global, sent, nullptr, skipped);
    Advise(c, arguments.batch, sent, journal);
    // After a clean send the tracking's failure goes on to the caller and decides the exit code.
    // Otherwise it is only printed and the send's code is given back.
    if (sendCode == kSucceeded) throw;
    c.err << "zelsms: " << Printable(failure.what(), true) << '\n';  // it may quote the gateway
    return sendCode;
  }
  // Read again from the journal instead of reusing `sent`, as its rows may have moved on during a
  // long tracking, for instance through other senders of the same campaign.
  const batch::Counts counts = Engine([&] { return batch::JournalReport(journal, campaign, a.pgSchema).Totals(); });
  PrintSummary(c, arguments.global, counts, &delivery, skipped);
  Advise(c, arguments.batch, counts, journal);
  // The send's code comes before the stop: tracking stopped by a signal after a send with refused
  // rows still gives kRefused.
  if (sendCode != kSucceeded) return sendCode;
  return stopped ? kInterrupted : kSucceeded;
}

// Runs in a fixed order: check the arguments, read the file, settle the bad rows, then open a
// session and send. Everything that can refuse the run for a usage error or a bad file comes
// before the session, so such a run has sent nothing.
int Batch(const Console& c, const Arguments& arguments) {
  const BatchArguments& a = arguments.batch;
  if (a.file.empty() && (a.dryRun || !batch::IsDatabaseJournal(a.journal) || a.campaign.empty())) {
    // Only a campaign in a database can be joined without its file: a journal file is the
    // file's own.
    throw Failure(kUsage, "give the batch's FILE, or --journal postgresql://… with --campaign to join a campaign "
                          "that is there");
  }
  BadRows bad(c, a.file);
  const std::optional<std::string> templateText = TemplateText(a.templateFile);
  // A dry run's plan names no journal, rate or window, since it only measures the file. It returns
  // before any session exists.
  if (a.dryRun) {
    batch::Plan plan;
    plan.file = a.file;
    // An empty sender stands for none given, because there is no journal here from which a missing
    // one could be filled in.
    plan.sender = a.sender.value_or("");
    plan.templateText = templateText;
    plan.allowEmpty = a.allowEmpty;
    plan.exclude = a.exclude;
    plan.region = a.region;
    plan.numbers = a.numbers;
    const batch::Checked checked = Reading(a, [&] { return batch::DryRun(plan, std::ref(bad)); });
    bad.Check(a.skipBad);
    return DryRun(c, arguments.global, checked, templateText.has_value());
  }
  if (a.journal.empty() && !IsRegularFile(a.file)) {
    // A pipe (<(...)) has no path to keep a journal beside, and a second run reads another.
    throw Failure(kUsage, a.file + " is not a regular file (a pipe?): give --journal PATH for its journal");
  }
  batch::Plan plan;
  plan.file = a.file;
  plan.journal = a.journal.empty() ? batch::DefaultJournalPath(a.file) : a.journal;
  plan.campaign = a.campaign;
  plan.pgSchema = a.pgSchema;
  plan.sender = a.sender;
  plan.ptp = a.ptp;
  plan.templateText = templateText;
  plan.allowEmpty = a.allowEmpty;
  plan.exclude = a.exclude;
  plan.region = a.region;
  plan.numbers = a.numbers;
  if (a.window) plan.window = batch::ParseDailyWindow(*a.window);
  // A value alone cannot say whether the option was given: "--window always" and no --window both
  // mean no window in the plan. This flag tells the engine when the journal's may be used.
  plan.windowFromJournal = !a.window;
  plan.zone = LocalZoneName(c.Variable("TZ"));
  plan.noWait = a.noWait;
  plan.parallel = a.parallel;
  plan.rate = a.rate.value_or(0);
  // Same reason as for the window: without --rate the plan holds 0 and takes the journal's rate,
  // while "--rate 0" holds 0 and lifts it.
  plan.rateFromJournal = !a.rate;
  plan.skipBad = a.skipBad;
  plan.resendUnknown = a.resendUnknown;
  plan.lease = std::chrono::seconds(a.lease);
  plan.withoutJournal = a.withoutJournal;
  if (a.withoutJournal && a.track) throw Failure(kUsage, "--bench-without-journal keeps no journal to --track");
  // Turned into whole milliseconds, so 0.5 becomes 500. The option's range ends at 86400 seconds,
  // or 86,400,000 ms, far inside 64 bits.
  plan.deferredWait = std::chrono::milliseconds(static_cast<std::int64_t>(a.deferredWait * 1000));
  // 0 means no further rounds in this run, not rounds that follow each other without a wait.
  if (a.deferredWait == 0) plan.deferredRounds = 0;
  // Constructing the Batch reads the file and reports its bad rows through `bad`, but sends
  // nothing; that waits for Run. If Check then throws, unwinding destroys the Batch and so gives
  // up its lock.
  std::unique_ptr<batch::Batch> prepared =
      Reading(a, [&] { return std::make_unique<batch::Batch>(plan, std::ref(bad)); });
  bad.Check(a.skipBad);
  // Kept in a variable because the Batch may be gone by the time the summary is printed: both ways
  // into tracking reset it first.
  const std::size_t skipped = prepared->File().file.bad;
  if (prepared->ToSend() == 0) {
    const batch::Counts counts = prepared->Totals();
    c.err << "zelsms: nothing to send: " << counts.Of(RowState::Sent) << (counts.Of(RowState::Sent) == 1 ? " row" : " rows") << " already sent, "
          << counts.Of(RowState::Refused) << " refused\n";
    if (a.track) {
      prepared.reset();  // its lock, which tracking takes
      Session session(c, arguments.global, true);
      const StopSignals signals;
      return SendAndTrack(c, arguments, plan.journal, counts, skipped, session, signals);
    }
    PrintSummary(c, arguments.global, counts, nullptr, skipped);
    Advise(c, a, counts, plan.journal);
    // Having nothing to send is not success in itself: unknown or refused rows from earlier runs
    // still decide the code.
    return BatchExitCode(counts, false);
  }
  SayPaceFromJournal(c, *prepared);
  if (prepared->Joined()) {
    c.err << "zelsms: other senders are sending the campaign "
          << Printable(plan.campaign.empty() ? batch::DefaultCampaign(plan.file) : plan.campaign)
          << ": this run joins them and shares its rows\n";
  }
  ReadWindowInItsZone(c, *prepared, plan.zone);
  Session session(c, arguments.global, true);
  batch::GatewaySender sender(session.Client(), prepared->Ptp(), a.parallel);
  // Made before the sending starts and kept to the end of the function, so that one object serves
  // both the sending and the tracking after it.
  const StopSignals signals;
  // A reference into the Batch, so it must not be used once `prepared` is reset.
  const std::optional<batch::DailyWindow>& window = prepared->Window();
  if (window && !plan.noWait) {
    // Only tells the user why no row starts yet. Nothing sleeps here; the plan's window and noWait
    // govern the run itself.
    if (const auto wait = window->UntilOpen(std::time(nullptr)); wait.count() > 0) {
      c.err << "zelsms: waiting for --window " << window->Text() << " (it opens in " << ShownWait(wait) << ")\n";
    }
  }
  Progress progress(c);
  const batch::Counts counts = Engine([&] { return prepared->Run(sender, signals.Token(), progress); });
  // Read once, so that every choice below agrees even if a signal arrives in between.
  const bool interrupted = signals.StopRequested();
  if (a.withoutJournal) {
    // Nothing was recorded: what this run did is all there is to report.
    const bool complete = counts.Of(RowState::Sent) == prepared->ToSend();
    if (!interrupted && prepared->AccountRefused()) c.err << "zelsms: " << AccountRefused() << '\n';
    // A stop comes first, then a refused account, and only then whether every row to send was
    // sent. Refused rows count as incomplete here and give kNoAnswer, as there is no journal to
    // tell more.
    return interrupted ? kInterrupted : prepared->AccountRefused() ? kUnreadable : complete ? kSucceeded : kNoAnswer;
  }
  // Why rows were left pending, said after the summary or before the tracking.
  const auto sayWhyRowsWereNotStarted = [&] {
    // The reasons do not exclude each other, so each is tested by itself. The lambda asks the
    // Batch, so it must be called before `prepared` is reset.
    if (prepared->OutsideWindow()) {
      c.err << "zelsms: outside --window " << prepared->Window()->Text()
            << " with --no-wait: no more rows were started; run the batch again inside it\n";
    }
    if (prepared->LeaseLapsed()) {
      c.err << "zelsms: this sender's lease on the campaign lapsed (it could not renew it within half of --lease), "
               "and it did not register anew (a run does so ten times at most, and not once it is stopped): it "
               "started no more rows; any other senders of the campaign send the rest, or run it again\n";
    }
    if (prepared->OutOfCredit()) {
      c.err << "zelsms: the gateway answered InsufficientCredit: no more rows were started (each would be refused "
               "the same way); top up the account and run the batch again\n";
    }
  };
  // Tracking would be refused the same way: the rows are left for a run with the right account.
  if (prepared->AccountRefused() && !interrupted) {
    // An interrupted run does not come this way even if the account was refused; it goes on to the
    // end and exits with kInterrupted.
    PrintSummary(c, arguments.global, counts, nullptr, skipped);
    c.err << "zelsms: " << AccountRefused() << "; no more rows were started, and the rows it answered "
              << "so are pending (the gateway took none of them)\n";
    Advise(c, a, counts, plan.journal);
    return kUnreadable;
  }
  if (a.track && !interrupted) {
    // Has to come before the reset on the next line, which destroys the Batch it asks and releases
    // the lock that tracking needs.
    sayWhyRowsWereNotStarted();
    prepared.reset();
    return SendAndTrack(c, arguments, plan.journal, counts, skipped, session, signals);
  }
  PrintSummary(c, arguments.global, counts, nullptr, skipped);
  sayWhyRowsWereNotStarted();
  Advise(c, a, counts, plan.journal);
  if (interrupted) c.err << "zelsms: stopped; the journal " << plan.journal << " says where to go on from\n";
  return BatchExitCode(counts, interrupted);
}

// A device is read whole as text too: /dev/zero or /dev/urandom would fill the memory before
// anything was said. A pipe (--exclude <(...)) ends, and is taken.
CLI::Validator NotADevice() {
  // A CLI11 validator accepts by returning an empty string and refuses by returning the message.
  return CLI::Validator(
      [](const std::string& path) {
        struct stat info {};
        // A path that stat cannot examine passes here; the ExistingFile check beside it is the one
        // that refuses a missing file.
        const bool device = ::stat(path.c_str(), &info) == 0 && (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode));
        return device ? path + " is a device, not a file" : std::string();
      },
      "");
}

// CLI11 keeps references to these fields and runs the callbacks while parsing, so `arguments` must
// outlive that. Options a resume can take from the journal are set through callbacks into
// std::optional fields, which stay empty when the option is not given; a plain default would hide
// that.
void BatchOptions(CLI::App& command, Arguments& arguments) {
  BatchArguments& a = arguments.batch;
  command.add_option("FILE", a.file,
                     "CSV with a header: to, message (unless --template), and optionally sender, at, id; a run that "
                     "joins a campaign in PostgreSQL needs none")
      ->check(CLI::ExistingFile)
      ->check(NotADevice());
  command.add_option("--journal", a.journal,
                     "the journal (default: FILE.journal, beside the file's real path), or a PostgreSQL database as a "
                     "postgresql:// URI (its password from PGPASSWORD, ~/.pgpass or a service file); give the same "
                     "one to resume");
  DatabaseOptions(command, a.campaign, a.pgSchema,
                  "the campaign in a PostgreSQL journal (default: FILE's base name)");
  command.add_option("--parallel", a.parallel, "workers sending at once")->check(CLI::Range(1, 64))->capture_default_str();
  command.add_option_function<double>(
             "--rate", [&a](double rate) { a.rate = rate; },
             "at most this many sends a second, over all workers; 0: no limit (the default). A resume takes it "
             "from the journal")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // strtod takes "nan" and "inf"; a rate must be a number that can space sends.
            char* end = nullptr;
            // The whole text must be a number: "2.5x" stops at the x and is refused, and an empty
            // text leaves `end` at its start. Of the numbers, 0 and 0.001 pass, while 0.0005 and
            // -1 do not.
            const double rate = std::strtod(text.c_str(), &end);
            const bool good = end != text.c_str() && *end == '\0' && std::isfinite(rate) &&
                              (rate == 0 || (rate >= batch::kSlowestRate && rate <= batch::kFastestRate));
            // Ties the numbers written in the message to the engine's limits: changing a limit
            // stops the build until the text is changed too.
            static_assert(batch::kSlowestRate == 0.001 && batch::kFastestRate == 1e6, "say it below");
            // CLI11 names the option before what this returns.
            return good ? std::string() : std::string("a number of sends a second from 0.001 to 1000000, or 0");
          },
          "RATE"));
  // Only ever sets true. There is no option for a group send, so a run without the flag leaves the
  // value empty.
  command.add_flag_callback(
      "--ptp", [&a] { a.ptp = true; },
      "point to point (PtpSms) instead of a group send (GroupSms); a resume takes it from the journal");
  command.add_option_function<std::string>(
      "--sender", [&a](const std::string& sender) { a.sender = sender; },
      "the sender number for rows without one; a resume takes it from the journal");
  command.add_option("--template", a.templateFile,
                     "the message of every row: the file's text with {{column}} replaced by the row's value of that "
                     "column ({{{{ writes {{); FILE then needs no message column. A resume takes it from the journal")
      ->check(CLI::ExistingFile)
      ->check(NotADevice());
  command.add_flag_callback(
      "--allow-empty", [&a] { a.allowEmpty = true; },
      "with --template, send a row whose value for a placeholder is empty (else it is a bad row)");
  // Each --exclude takes exactly one path, as a vector option would otherwise swallow the words
  // after it, FILE included. Several lists need the option repeated.
  command.add_option("--exclude", a.exclude,
                     "numbers never to send to: one a line, or a CSV with a to column (repeatable); read again on "
                     "every run for the rows not sent yet")
      ->check(CLI::ExistingFile)
      ->check(NotADevice())
      ->allow_extra_args(false);
  command.add_option_function<std::string>(
      "--region", [&a](const std::string& region) { a.region = region; },
      "parse numbers as dialled in this region (two letters, as IR): invalid ones are bad rows, repeats in a row are "
      "dropped, and every way of writing a number is one (without it, numbers compare as their digits)");
  command.add_option_function<std::string>(
      "--numbers", [&a](const std::string& numbers) { a.numbers = numbers; },
      "how numbers go: international (989120000001, the default with --region), national (09120000001; "
      "another country's as dialled from the region, 00447911123456), both digits only and with --region; or "
      "as-written (the default without it). A resume takes it from the journal")
      ->check(CLI::IsMember({"international", "national", "as-written"}));
  command.add_option_function<std::string>(
             "--window", [&a](const std::string& window) { a.window = window; },
             "start rows only within these hours of local time, as 08:00-20:00 (22:00-06:00 runs past "
             "midnight); outside them the run waits. always: any hour (the default). A resume takes it from the "
             "journal")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // Uses the same parser as Batch does later, so a window accepted here can be read
            // there.
            return text == "always" || batch::ParseDailyWindow(text) ? std::string()
                                                                     : std::string("HH:MM-HH:MM, as 08:00-20:00, or always");
          },
          "HH:MM-HH:MM"));
  command.add_flag("--no-wait", a.noWait, "with --window, outside it: exit leaving the rows pending instead of waiting");
  command.add_flag("--dry-run", a.dryRun, "check the file and print its rows, parts and credit, and its first rows as they will be sent "
                   "(recipients, parts, text); send nothing");
  command.add_flag("--skip-bad", a.skipBad, "send the good rows when some are bad (they are named on standard error)");
  command.add_option("--deferred-wait", a.deferredWait,
                     "seconds before rows answered ForbiddenHours or SiteUpdating are sent again, up to three times "
                     "in a run (0: leave them to the next run)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  command.add_option("--lease", a.lease,
                     "seconds a sender's lease on a campaign in PostgreSQL lasts: renewed every third of it, and "
                     "once it lapses the campaign's other senders take this one's rows")
      ->check(CLI::Range(2, 3600))
      ->capture_default_str();
  command.add_flag("--resend-unknown", a.resendUnknown,
                   "send again the rows that may have reached the gateway (unknown, or in flight at a crash)");
  CLI::Option* track = command.add_flag(
      "--track", a.track, "then ask how far each sent row got, as batch-track does, with its options below");
  TrackOptions(command, a.tracking, track);
  // What the journal costs, for the benchmarks: a run that records nothing.
  // Checked by the command, not by CLI11's excludes(): a hidden option's name is not shown,
  // and --track's help would end on an empty "Excludes:".
  command.add_flag("--bench-without-journal", a.withoutJournal)->group("");
}

namespace {

// Returns ExitCode, not int, because the lambda in BatchReport deduces its return type and all its
// returns must agree.
ExitCode WriteHtml(const Console& c, batch::JournalReport& journal, const BatchReportArguments& a) {
  const batch::Campaign campaign = batch::ReadCampaign(journal);
  if (a.html == "-") {
    WriteHtmlReport(c.out, campaign, a.journal);
    return kSucceeded;
  }
  std::ofstream out(a.html, std::ios::binary | std::ios::trunc);
  if (out) WriteHtmlReport(out, campaign, a.journal);
  // Closed before the test because the last buffered bytes are written only now: a full disk may
  // show up here and nowhere earlier. The test also catches a file that never opened, as its fail
  // bit is still set.
  out.close();
  if (!out) throw Failure(kOutputLost, "cannot write the report to " + a.html);
  return kSucceeded;
}

}  // namespace

// Chooses one of three forms: HTML when a target is given, the summary without --csv, else CSV.
// The options exclude --html with --csv, so the order of the tests hides nothing from the user.
int BatchReport(const Console& c, const Arguments& arguments) {
  const BatchReportArguments& a = arguments.batchReport;
  if (batch::IsDatabaseJournal(a.journal) && a.campaign.empty()) {
    throw Failure(kUsage, "a journal in PostgreSQL holds many campaigns: name one with --campaign");
  }
  // The journal is opened and read wholly inside Engine, rows included, so an error half way
  // through is handled like one at opening.
  return Engine([&] {
    batch::JournalReport journal(a.journal, a.campaign, a.pgSchema);
    if (!a.html.empty()) return WriteHtml(c, journal, a);
    if (!a.csv) {
      const batch::DeliveryCounts delivery = journal.Deliveries();
      const std::vector<batch::CampaignSender> senders = journal.CampaignSenders();
      PrintSummary(c, arguments.global, journal.Totals(), &delivery, 0, &senders);
      return kSucceeded;
    }
    // The order of these 14 names must match the order of the fields written for each row below; a
    // new column has to be added in both places.
    c.out << "line,id,to,state,status,zelIds,reason,dropped,repeated,delivery,deliveryStates,firstSeen,changed,"
             "final\n";
    // Wraps a field in quotes and doubles those inside, so say "hi" becomes "say ""hi""". Lists of
    // numbers need this for their commas, and reasons for whatever they quote. Fields of plain
    // numbers or fixed names are written bare.
    const auto quoted = [](const std::string& text) {
      std::string out = "\"";
      for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      return out + "\"";
    };
    journal.ForEachRow([&](const batch::ReportRow& row) {
      if (a.toCheck && !batch::NeedsCheck(row)) return;
      // The journal keeps one list of dropped recipients; the report splits it, so the "dropped"
      // column holds only the excluded ones and repeats get their own.
      const Dropped dropped = DroppedOf(row.to, row.dropped);
      // A status that names no code is shown as its number.
      const std::string_view name = row.status ? NameOf(static_cast<TSmsReturn>(*row.status)) : std::string_view();
      // The name when the code has one, else the number, and an empty field for a row without a
      // status.
      const std::string status = !name.empty() ? std::string(name) : row.status ? std::to_string(*row.status) : "";
      c.out << row.line << ',' << quoted(row.id) << ',' << quoted(dropped.to) << ',' << batch::Name(row.state) << ','
            << status << ',' << quoted(row.zelIds) << ',' << quoted(row.reason) << ',' << quoted(dropped.excluded) << ','
            << quoted(dropped.repeated) << ','
            << Name(row.delivery) << ',' << quoted(row.deliveryStates) << ',' << row.firstSeen << ',' << row.changed
            << ',' << row.final << '\n';
    });
    return kSucceeded;
  });
}

// --to-check without --csv, and --html with it, are refused while parsing, so BatchReport does not
// test for them. Whether a campaign is needed depends on the kind of journal, so that is checked
// there.
void BatchReportOptions(CLI::App& command, Arguments& arguments) {
  BatchReportArguments& a = arguments.batchReport;
  command.add_option("JOURNAL", a.journal, "the journal a batch wrote: a file, or a postgresql:// URI")
      ->required()
      ->check(JournalCheck());
  DatabaseOptions(command, a.campaign, a.pgSchema, "the campaign, in a PostgreSQL journal (needed there)");
  command.add_flag("--csv", a.csv,
                   "one CSV line per row: line, id, to (without the excluded), state, status, zel ids, reason, "
                   "dropped (excluded), "
                   "repeated (given again in the row, sent once), delivery, "
                   "delivery states, first seen, changed, final");
  command.add_flag("--to-check", a.toCheck, "with --csv: only the rows to look at (unknown, failed, refused)")
      ->needs("--csv");
  command.add_option("--html", a.html, "write the campaign as one HTML page with charts to this file (- for standard "
                                       "output)")
      ->excludes("--csv");
}

}  // namespace zelsms::cli
