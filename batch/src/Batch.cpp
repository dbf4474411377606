// Making a batch ready: a new journal filled from its file, read once, or a journal checked
// against its file and options and settled for a resume.
#include "zelsms/batch/Run.h"

#include <nlohmann/json.hpp>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <locale>
#include <memory>
#include <random>
#include <sstream>

#include <zelsms/DateTime.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/MessageLength.h>

#include "JournalStore.h"
#include "NumbersModule.h"
#include "Recipients.h"
#include "RowIds.h"
#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

// A concatenated SMS numbers its parts in one byte: a longer message cannot arrive whole.
constexpr int kMostParts = 255;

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
// The costliest row so far, and the rows a template's values turned to UCS-2.
void Weigh(Checked& checked, const Row& row, const MessageLength& length, std::int64_t parts,
           const MessageTemplate* messageTemplate) {
  constexpr std::size_t kLinesKept = 20;
  if (parts > checked.costliest.parts) checked.costliest = {row.line, length.segments, parts, length.encoding};
  if (messageTemplate && messageTemplate->OwnEncoding() == MessageEncoding::Gsm7 &&
      length.encoding == MessageEncoding::Ucs2) {
    if (++checked.turnedUcs2 <= kLinesKept) checked.turnedUcs2Lines.push_back(row.line);
  }
}

// The first rows as they will be sent, and the recipients that will go with more than digits.
void Show(Checked& checked, const Row& row, std::int64_t parts) {
  constexpr std::size_t kRowsShown = 3;
  // Most rows drop no one: their recipients are all kept, and nothing need be made for them.
  const std::string keptOfSome = row.dropped.empty() ? std::string() : KeptOf(row).to;
  const std::string& kept = row.dropped.empty() ? row.to : keptOfSome;
  for (std::size_t start = 0; !kept.empty() && start <= kept.size();) {
    const std::size_t end = std::min(kept.find(',', start), kept.size());
    const bool digitsOnly = std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(start),
                                        kept.begin() + static_cast<std::ptrdiff_t>(end),
                                        [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly && checked.notDigitsOnly++ == 0) checked.notDigitsOnlyLine = row.line;
    start = end + 1;
  }
  if (checked.first.size() < kRowsShown) checked.first.push_back({row.line, kept, parts, row.message});
}

// How a plan's numbers are sent. With a region and no form, international: digits only,
// which gateways take, and one form for every country's numbers, where a national one holds
// only the region's own. Journals made before recorded as-written, and keep it.
NumberFormat FormatOf(const std::optional<std::string>& region, const std::optional<std::string>& numbers) {
  if (!numbers) return region ? NumberFormat::International : NumberFormat::AsWritten;
  const std::optional<NumberFormat> format = NumberFormatNamed(*numbers);
  if (!format) throw InputError("numbers go national, international or as-written, not " + *numbers);
  return *format;
}

Checked Fill(JournalStore& journal, const std::string& file, const ReadOptions& reading, const std::string& job,
             const Numbers& numbers, const Exclusions& exclusions, const std::function<void(const BadRow&)>& onBad) {
  const bool screening = numbers.HasRegion() || !exclusions.Empty();
  Checked checked;
  std::size_t refused = 0;  // rows the journal refuses: too long, or an id an earlier row has
  checked.file = ReadBatchFile(
      file, reading,
      [&](Row&& row) {
        // Measured after the template is filled: each row's values make its own length.
        const MessageLength length = MeasureMessage(row.message);
        const int segments = length.segments;
        if (segments < 1 || segments > kMostParts) {
          ++refused;
          return onBad({row.row, row.line,
                        "the message is " + (segments < 1 ? std::string("too long to count") :
                                             std::to_string(segments) + " parts") +
                            "; a message can be at most " + std::to_string(kMostParts) + " parts"});
        }
        if (row.id.empty()) row.id = DefaultRowId(job, row.row);
        std::size_t kept = RecipientCount(row.to);
        if (screening) {
          Screened screened = Screen(row.to, numbers, exclusions);
          if (!screened.bad.empty()) {
            ++refused;
            return onBad({row.row, row.line, screened.bad});
          }
          row.to = std::move(screened.to);
          row.dropped = std::move(screened.dropped);
          row.numbers = std::move(screened.numbers);
          kept = screened.kept;
          checked.dropped += RecipientCount(row.to) - kept - screened.repeated;
          checked.repeated += screened.repeated;
          if (kept == 0) ++checked.excluded;
        } else {
          // Kept for a list given on a later run: there they compare as their digits.
          row.numbers = Screen(row.to, numbers, exclusions).numbers;
        }
        const std::int64_t parts = static_cast<std::int64_t>(kept) * segments;
        // Every place keeps its id, dropped or not: one dropped on a later run leaves the rest theirs.
        const std::vector<std::string> ids = MessageIds(row.id, RecipientCount(row.to));
        if (const std::optional<std::size_t> earlier = journal.AddRow(row, ids, parts, kept == 0)) {
          ++refused;
          std::string reason = "the id \"" + row.id + "\"";
          if (ids.size() > 1) reason += " (with -1 to -" + std::to_string(ids.size()) + " for its recipients)";
          return onBad({row.row, row.line, reason + " is on an earlier row too (line " + std::to_string(*earlier) + ")"});
        }
        ++checked.good;
        checked.parts += parts;
        Weigh(checked, row, length, parts, reading.messageTemplate);
        Show(checked, row, parts);
      },
      onBad);
  checked.file.bad += refused;
  return checked;
}

// The rate as the journal keeps it: the same text under any locale, and read back exactly.
std::string RateText(double rate) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(17) << rate;
  return text.str();
}

std::optional<double> RateOf(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double rate = 0;
  if (!(in >> rate) || !in.eof() || !(rate == 0 || (rate >= kSlowestRate && rate <= kFastestRate))) return std::nullopt;
  return rate;
}

constexpr const char* kAnyHour = "always";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

JournalName NameOf(const Plan& plan) {
  return {plan.journal, plan.campaign.empty() ? DefaultCampaign(plan.file) : plan.campaign, plan.pgSchema};
}

// The journal made under another name of the same file (a hard link, in the same folder),
// when `real` has none of its own: the first such name's in byte order; empty when none.
// Other folders are not searched: that would mean reading every folder of the disk.
std::string LinkedJournal(const std::string& real) {
  struct stat file {};
  if (Exists(real + ".journal") || ::stat(real.c_str(), &file) != 0 || file.st_nlink < 2) return {};
  const std::string folder = real.substr(0, real.rfind('/') + 1);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  std::string found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string path = folder + entry->d_name;
    struct stat other {};
    if (path == real || ::lstat(path.c_str(), &other) != 0 || !S_ISREG(other.st_mode)) continue;
    if (other.st_dev != file.st_dev || other.st_ino != file.st_ino || !Exists(path + ".journal")) continue;
    if (found.empty() || path + ".journal" < found) found = path + ".journal";
  }
  return found;
}

}  // namespace

std::string DefaultJournalPath(const std::string& file) {
  char* real = ::realpath(file.c_str(), nullptr);
  const bool resolved = real != nullptr;
  const std::string path = resolved ? std::string(real) : file;
  std::free(real);
  const std::string linked = resolved ? LinkedJournal(path) : std::string();
  return linked.empty() ? path + ".journal" : linked;
}

std::string DefaultCampaign(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

Batch::Batch(const Plan& plan, const std::function<void(const BadRow&)>& onBad) : _plan(plan) {
  if (plan.rate != 0 && !(plan.rate >= kSlowestRate && plan.rate <= kFastestRate)) {
    throw InputError("a rate of " + std::to_string(plan.rate) + " sends a second cannot space sends");
  }
  if (plan.parallel < 1) throw InputError("a batch needs at least one worker");
  if (plan.templateText) (void)MessageTemplate(*plan.templateText);  // refused before any journal is made
  const JournalName name = NameOf(plan);
  const bool existed = JournalExists(name);
  std::unique_ptr<JournalStore> journal = OpenForRun(name);
  if (journal->Empty() && plan.file.empty()) {
    throw InputError("there is no campaign " + name.campaign + " in " + name.journal +
                     " to join; give the batch's file to make it");
  }
  if (journal->Empty() ? !Create(*journal, onBad) : (Resume(*journal), false)) {
    // Bad rows not to be skipped: no journal is left that a later run would take as this
    // file's.
    journal.reset();
    if (!existed) RemoveJournal(name);
    return;
  }
  _toSend = journal->CountToSend(plan.resendUnknown);
  _journal = std::move(journal);
}

ReadOptions Batch::Reading() const {
  ReadOptions reading;
  reading.defaultSender = _sender;
  reading.messageTemplate = _template.get();
  reading.allowEmpty = _allowEmpty;
  return reading;
}

bool Batch::Create(JournalStore& journal, const std::function<void(const BadRow&)>& onBad) {
  _sender = _plan.sender.value_or("");
  _ptp = _plan.ptp.value_or(false);
  if (_plan.templateText) _template = std::make_unique<MessageTemplate>(*_plan.templateText);
  _allowEmpty = _plan.allowEmpty.value_or(false);
  const std::string job = NewJobId();
  // One transaction: a crash half way leaves a journal that is new again, and bad rows that
  // are not to be skipped roll it all back.
  const std::unique_ptr<JournalStore::Unit> unit = journal.Begin();
  journal.CreateSchema();
  const std::unique_ptr<Numbers> made = MakeNumbers(_plan.region, FormatOf(_plan.region, _plan.numbers));
  const Numbers& numbers = *made;
  const Exclusions exclusions(_plan.exclude, numbers);
  _file = Fill(journal, _plan.file, Reading(), job, numbers, exclusions, onBad);
  if (_file.file.bad > 0 && !_plan.skipBad) return false;
  journal.KeepExclusions(exclusions.Keys());
  // What the rows' texts were made with, so that a resume reads the file as this run did.
  if (_template) journal.SetSetting("template", _template->Text());
  journal.SetSetting("allow-empty", _allowEmpty ? "true" : "false");
  if (_plan.region) journal.SetSetting("region", *_plan.region);
  journal.SetSetting("numbers", Name(FormatOf(_plan.region, _plan.numbers)));
  journal.SetSetting("file", _plan.file);
  journal.SetSetting("sha256", _file.file.sha256);
  journal.SetSetting("job", job);
  journal.SetSetting("options", RecordedOptions(_sender, _ptp));
  journal.SetSetting("created", IsoDateTime(Now()));
  journal.SetSetting("bad", std::to_string(_file.file.bad));
  journal.SetSetting("parts", std::to_string(_file.parts));
  KeepPace(journal, false);
  journal.Seal();
  unit->Commit();
  return true;
}

void Batch::Resume(JournalStore& journal) {
  // Other senders are sending it now: this run joins them, on the campaign's own terms.
  _joined = journal.LiveSenders() > 0;
  // The options the journal was made with, unless the plan gives others.
  const nlohmann::json recorded = nlohmann::json::parse(journal.Setting("options").value_or("{}"), nullptr, false);
  const std::string recordedSender = recorded.is_object() ? recorded.value("sender", "") : "";
  const bool recordedPtp = recorded.is_object() && recorded.value("ptp", false);
  _sender = _plan.sender.value_or(recordedSender);
  _ptp = _plan.ptp.value_or(recordedPtp);
  if (_sender != recordedSender || _ptp != recordedPtp) {
    throw InputError("the journal " + _plan.journal + " was written with other options (" +
                     journal.Setting("options").value_or("") + "); give the same --ptp and --sender to resume");
  }
  const std::optional<std::string> recordedTemplate = journal.Setting("template");
  const bool recordedAllowEmpty = journal.Setting("allow-empty") == std::optional<std::string>("true");
  if (_plan.templateText && _plan.templateText != recordedTemplate) {
    throw InputError("the journal " + _plan.journal + " was written " +
                     (recordedTemplate ? std::string("with another --template") : std::string("without --template")) +
                     "; give the same one to resume, or none (the journal keeps its text)");
  }
  if (_plan.allowEmpty && *_plan.allowEmpty != recordedAllowEmpty) {
    throw InputError("the journal " + _plan.journal + " was written " +
                     (recordedAllowEmpty ? "with" : "without") + " --allow-empty; give the same to resume");
  }
  const std::optional<std::string> recordedRegion = journal.Setting("region");
  const std::string recordedNumbers = journal.Setting("numbers").value_or("as-written");
  if ((_plan.region && _plan.region != recordedRegion) ||
      (_plan.numbers && Name(FormatOf(_plan.region, _plan.numbers)) != recordedNumbers)) {
    throw InputError("the journal " + _plan.journal + " was written with --region " + recordedRegion.value_or("(none)") +
                     " and --numbers " + recordedNumbers + "; give the same to resume, or none");
  }
  _plan.region = recordedRegion;
  _plan.numbers = recordedNumbers;
  if (recordedTemplate) _template = std::make_unique<MessageTemplate>(*recordedTemplate);
  _allowEmpty = recordedAllowEmpty;
  // A run that joins a campaign in a database may come without the file: it sends from the
  // database alone. One that brings a file must bring the same.
  FileSummary file;
  if (_plan.file.empty()) {
    if (journal.Setting(kNumbersFromFile)) {
      throw InputError("the journal " + _plan.journal + " needs its file once more, to read its rows' numbers");
    }
    file.sha256 = journal.Setting("sha256").value_or("");
    file.rows = journal.Totals().Total();
  } else {
    file = ReadBatchFile(_plan.file, Reading(), [](Row&&) {}, [](const BadRow&) {});
  }
  if (journal.Setting("sha256") != file.sha256) {
    // A database holds many campaigns: a new one is made under another name, not elsewhere.
    const std::string afresh = IsDatabaseJournal(_plan.journal) ? "give --campaign a new name to start afresh"
                                                                : "give --journal a new path to start afresh";
    throw InputError("the journal " + _plan.journal + " belongs to another file (its checksum differs from " +
                     _plan.file + "'s); " + afresh);
  }
  const std::unique_ptr<JournalStore::Unit> unit = journal.Begin();
  if (journal.Outdated()) journal.Upgrade(_plan.file, _sender);
  // This run holds the lock: a row still marked sending was in flight when another stopped.
  journal.SettleInFlight();
  if (journal.Setting(kNumbersFromFile)) ReadNumbers(journal);
  Rescreen(journal);
  KeepPace(journal, true);
  unit->Commit();
  _file.file = file;
  _file.file.bad = static_cast<std::size_t>(std::stoull(journal.Setting("bad").value_or("0")));
  _file.good = journal.Totals().Total();
  _file.parts = std::stoll(journal.Setting("parts").value_or("0"));
}

void Batch::ReadNumbers(JournalStore& journal) {
  // The file's checksum is checked: each row's numbers are read as the run that made the
  // journal read them, and kept where the row is still sent as the journal holds it.
  const std::unique_ptr<Numbers> made = MakeNumbers(_plan.region, FormatOf(_plan.region, _plan.numbers));
  const Numbers& numbers = *made;
  const Exclusions none({}, numbers);
  (void)ReadBatchFile(
      _plan.file, Reading(),
      [&](Row&& row) {
        const Screened screened = Screen(row.to, numbers, none);
        if (screened.bad.empty()) journal.SetNumbers(row.row, screened.to, screened.numbers);
      },
      [](const BadRow&) {});
  journal.RemoveSetting(kNumbersFromFile);
}

void Batch::Rescreen(JournalStore& journal) {
  // A resume with nothing left to send (or every row sent) reads no list: a list of a million
  // numbers takes seconds to parse under a region.
  // A journal file keeps no numbers: given no list, it screens nothing and counts nothing.
  const bool listed = !_plan.exclude.empty();
  std::vector<std::string> kept = listed ? std::vector<std::string>() : journal.KeptExclusions();
  if ((!listed && kept.empty()) || journal.CountToSend(_plan.resendUnknown) == 0) return;
  if (listed) kept = journal.KeptExclusions();
  const std::unique_ptr<Numbers> made = MakeNumbers(_plan.region, FormatOf(_plan.region, _plan.numbers));
  const Numbers& numbers = *made;
  Exclusions exclusions(_plan.exclude, numbers);
  // A list given again adds its numbers to those the journal keeps, and both screen.
  if (listed) journal.KeepExclusions(exclusions.Keys());
  exclusions.AddKeys(kept);
  const bool nationalForm = FormatOf(_plan.region, _plan.numbers) == NumberFormat::National;
  struct Change {
    std::size_t row;
    std::string dropped;
    std::int64_t parts;
    bool excluded;
  };
  std::vector<Change> changes;
  journal.ForEachUnsent(_plan.resendUnknown, [&](const Row& row, std::int64_t parts) {
    const Screened screened = batch::Rescreen(row, numbers, exclusions, nationalForm);
    if (screened.dropped == row.dropped) return;
    const std::size_t before = KeptOf(row).count;
    const std::int64_t segments = before > 0 ? parts / static_cast<std::int64_t>(before) : 0;
    changes.push_back({row.row, screened.dropped, segments * static_cast<std::int64_t>(screened.kept), screened.kept == 0});
  });
  for (const Change& change : changes) journal.SetDropped(change.row, change.dropped, change.parts, change.excluded);
}

void Batch::KeepPace(JournalStore& journal, bool resumed) {
  if (resumed && _joined && !_plan.rateFromJournal &&
      RateOf(journal.Setting("rate").value_or("0")) != std::optional<double>(_plan.rate)) {
    // One rate for all the campaign's senders: a run that joins them cannot bring its own.
    throw InputError("the campaign in " + _plan.journal + " is being sent at --rate " +
                     journal.Setting("rate").value_or("0") +
                     " by other senders; join it with that rate, or none (a run on its own may change it)");
  }
  if (resumed && _plan.rateFromJournal) {
    // A journal made before it kept a rate has none: its runs went as fast as they could.
    const std::string text = journal.Setting("rate").value_or("0");
    const std::optional<double> rate = RateOf(text);
    if (!rate) throw InputError("the journal " + _plan.journal + " holds a rate that cannot be read (" + text + ")");
    _plan.rate = *rate;
    _rateFromJournal = true;
  } else {
    journal.SetSetting("rate", RateText(_plan.rate));
  }
  if (resumed && _plan.windowFromJournal) {
    const std::string text = journal.Setting("window").value_or(kAnyHour);
    _plan.window = ParseDailyWindow(text);
    if (!_plan.window && text != kAnyHour) {
      throw InputError("the journal " + _plan.journal + " holds a window that cannot be read (" + text + ")");
    }
    _windowFromJournal = true;
  } else {
    journal.SetSetting("window", _plan.window ? _plan.window->Text() : kAnyHour);
  }
  // A campaign any machine may run keeps the zone its making run read the window in (one
  // made before it kept one takes this run's); a journal file is read in each run's own.
  _windowZone = _plan.zone;
  if (!journal.KeepsWindowZone()) return;
  if (const std::optional<std::string> kept = resumed ? journal.Setting("window-zone") : std::nullopt) {
    _windowZone = *kept;
  } else if (!_plan.zone.empty()) {
    journal.SetSetting("window-zone", _plan.zone);
  }
}

Batch::~Batch() = default;

Counts Batch::Totals() const { return _journal ? _journal->Totals() : Counts{}; }

Counts Run(const Plan& plan, Sender& sender, StopToken stop, Observer& observer) {
  Batch batch(plan, [](const BadRow&) {});
  return batch.Run(sender, stop, observer);
}

Checked DryRun(const std::string& file, const std::string& sender, const std::function<void(const BadRow&)>& onBad) {
  Plan plan;
  plan.file = file;
  plan.sender = sender;
  return DryRun(plan, onBad);
}

Checked DryRun(const Plan& plan, const std::function<void(const BadRow&)>& onBad) {
  std::unique_ptr<MessageTemplate> messageTemplate;
  if (plan.templateText) messageTemplate = std::make_unique<MessageTemplate>(*plan.templateText);
  ReadOptions reading;
  reading.defaultSender = plan.sender.value_or("");
  reading.messageTemplate = messageTemplate.get();
  reading.allowEmpty = plan.allowEmpty.value_or(false);
  const std::unique_ptr<Numbers> made = MakeNumbers(plan.region, FormatOf(plan.region, plan.numbers));
  const Numbers& numbers = *made;
  const Exclusions exclusions(plan.exclude, numbers);
  const std::unique_ptr<JournalStore> scratch = OpenScratch();
  const std::unique_ptr<JournalStore::Unit> unit = scratch->Begin();
  scratch->CreateSchema();
  return Fill(*scratch, plan.file, reading, "dry-run", numbers, exclusions, onBad);
}

}  // namespace zelsms::batch
