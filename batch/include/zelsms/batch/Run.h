// A batch run: sends every row of a checked file that its journal does not already account
// for, exactly as far as the journal can prove, and resumes where an earlier run stopped.
// The caller says when to stop (a StopToken, not a signal), hears of progress through an
// Observer, and chooses the Sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/Clock.h"
#include "zelsms/batch/MessageTemplate.h"
#include "zelsms/batch/RowState.h"
#include "zelsms/batch/Sender.h"
#include "zelsms/batch/Window.h"

namespace zelsms::batch {

// The rates a cap can mean: slower spaces sends by more than a quarter hour; faster no run
// reaches.
inline constexpr double kSlowestRate = 0.001;
inline constexpr double kFastestRate = 1e6;

struct Plan {
  std::string file;     // the CSV file; empty: join a campaign in a database that is there
  std::string journal;  // the journal's path (DefaultJournalPath, or the user's), or a postgresql:// URI
  // In a database: the campaign (empty: the file's base name) and the schema that holds it.
  std::string campaign;
  std::string pgSchema = "zelsms";
  // For rows without a sender, and whether to send point to point. A resume takes them from
  // the journal when they are not given, and refuses ones that differ from it.
  std::optional<std::string> sender;
  std::optional<bool> ptp;
  // The text every row's message is made from (MessageTemplate), and whether a placeholder's
  // value may be empty. A resume takes them from the journal too, and refuses others.
  std::optional<std::string> templateText;
  std::optional<bool> allowEmpty;
  // Numbers never to send to: files read again on every run that has rows to send, applied
  // to every row not sent (and to unknown ones with resendUnknown).
  std::vector<std::string> exclude;
  // The region numbers are parsed in (libphonenumber: invalid ones are bad rows, repeats in a
  // row dropped; without it numbers compare as their digits), and how they are sent
  // ("national", "international"; empty: as written). A resume takes them from the journal
  // too, and refuses others.
  std::optional<std::string> region;
  std::optional<std::string> numbers;
  // Rows are started only inside it; outside, the run waits for it, or with noWait stops
  // leaving the rest pending. May change from run to run.
  std::optional<DailyWindow> window;
  // The time zone this run reads the window in (a name as TZ takes it; empty: not known). A
  // journal that keeps its zone reads its window in the zone of the run that made it.
  std::string zone;
  bool noWait = false;
  std::size_t parallel = 4;
  // Sends a second over all workers, kSlowestRate to kFastestRate; 0: no limit. The rate in
  // force follows the gateway's HTTP 429 and 503 (RateLimiter), never above this.
  double rate = 0;
  // The journal keeps the window and the rate as the batch's own, so that a resume does what
  // the run did: one that leaves them to the journal takes its (Batch says which it took);
  // else the plan's are used and kept, none (rate 0, no window) included.
  bool rateFromJournal = false;
  bool windowFromJournal = false;
  bool skipBad = false;  // without it, a file with bad rows makes no journal
  bool resendUnknown = false;
  bool withoutJournal = false;  // benchmarks only: records nothing while sending
  // Rows deferred for the hour (ForbiddenHours) or an update (SiteUpdating) are sent again
  // after this wait, up to deferredRounds times in a run; what is still deferred then is
  // left for the next run. Five minutes: an update is usually over by then, and three
  // rounds keep a run that meets forbidden hours from lingering (--window waits for them).
  std::chrono::milliseconds deferredWait{std::chrono::minutes(5)};
  int deferredRounds = 3;
  // A campaign many runs send at once (PostgreSQL): how long each sender's lease lasts. One
  // that cannot renew it within half of it starts no more requests, and the others take its
  // rows once it has lapsed.
  std::chrono::seconds lease{30};
  // The time the heartbeat that renews the lease goes by; none: the real clock.
  Clock* leaseClock = nullptr;
  // The time every wait of the run goes by; none: the real clock.
  Clock* clock = nullptr;
};

// Called from the run's threads: Started once, Done from the workers, Finished once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Started(std::size_t toSend) = 0;
  virtual void Done(RowState state) = 0;
  // `rows` deferred for a while are sent again after `wait`; they are counted again as done.
  virtual void Again(std::size_t /*rows*/, std::chrono::seconds /*wait*/) {}
  // The rate in force changed, following the gateway's "too many" (0: no limit).
  virtual void RateInForce(double /*perSecond*/) {}
  // The gateway answered `httpStatus` (429, 503) asking to wait `asked` (Retry-After), and
  // every worker now waits `wait`: as asked, or a minute, the longest pause a run takes, when
  // it asked for longer. Once a pause, however many answers asked for it, and again when
  // an answer in flight made it longer (`wait` from then).
  virtual void Paused(int /*httpStatus*/, std::chrono::seconds /*asked*/, std::chrono::seconds /*wait*/) {}
  // One of many senders of a campaign saw its lease lapse (it was frozen, or cut off from the
  // database, past it) and registered anew: what it held went to the others, and it goes on.
  virtual void RegisteredAnew() {}
  virtual void Finished() = 0;
};

class JournalStore;

// A batch ready to run: its journal open (a file locked against a second run), made from the
// file when it is new (the file is read once, and each row written as it will be sent), or
// checked against the file and the options when it is resumed. A campaign in a database may
// also be joined without its file (Plan::file empty) while other runs send it. The run sends
// from the journal alone.
class Batch {
 public:
  // Raises InputError for a file that is not CSV, a journal that belongs to another file or
  // other options, one changed by hand, a file another run holds, a campaign to join that is
  // not there, or another rate than the one its live senders run at; StorageError when the
  // journal cannot be made, opened or written. Bad rows of a new journal go to `onBad`;
  // when there are some and the plan does not skip them, no journal is left behind.
  Batch(const Plan& plan, const std::function<void(const BadRow&)>& onBad);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // The file's good and bad rows and parts, as its journal was made.
  [[nodiscard]] const Checked& File() const { return _file; }
  // False for a new file with bad rows that the plan does not skip: nothing can be sent.
  [[nodiscard]] bool Usable() const { return _journal != nullptr; }
  [[nodiscard]] const std::string& Sender() const { return _sender; }
  [[nodiscard]] bool Ptp() const { return _ptp; }
  [[nodiscard]] std::size_t ToSend() const { return _toSend; }
  [[nodiscard]] Counts Totals() const;
  // The window and the rate this batch runs with, and whether they came from its journal.
  [[nodiscard]] const std::optional<DailyWindow>& Window() const { return _plan.window; }
  [[nodiscard]] double Rate() const { return _plan.rate; }
  [[nodiscard]] bool WindowFromJournal() const { return _windowFromJournal; }
  [[nodiscard]] bool RateFromJournal() const { return _rateFromJournal; }
  // The time zone the window is to be read in: the journal's, when it keeps one, else the
  // plan's (empty: not known). Whoever runs the batch reads the window's hours there.
  [[nodiscard]] const std::string& WindowZone() const { return _windowZone; }
  // After Run: the gateway answered InsufficientCredit, and no more rows were started.
  [[nodiscard]] bool OutOfCredit() const { return _outOfCredit; }
  // After Run: the window closed (or was not open) with --no-wait, and rows were left.
  [[nodiscard]] bool OutsideWindow() const { return _outsideWindow; }
  // After Run: one of many senders whose lease lapsed (or could not be renewed in time), and
  // that stopped starting rows, as it did not register anew (it had too often, or was told to
  // stop meanwhile); the others send the rest.
  [[nodiscard]] bool LeaseLapsed() const { return _leaseLapsed; }
  // Whether the campaign was joined: other senders were sending it when this one was made.
  [[nodiscard]] bool Joined() const { return _joined; }
  // After Run: the gateway refused the user name or password, and no more rows were started;
  // the rows it answered so are pending, as it took nothing.
  [[nodiscard]] bool AccountRefused() const { return _accountRefused; }

  // Sends what is still to send; the journal's counts once it has ended (with
  // Plan::withoutJournal, this run's own).
  [[nodiscard]] Counts Run(batch::Sender& sender, StopToken stop, Observer& observer);

 private:
  // False when bad rows are not to be skipped: the journal is left as it was.
  [[nodiscard]] bool Create(JournalStore& journal, const std::function<void(const BadRow&)>& onBad);
  void Resume(JournalStore& journal);

  // The plan's template, or the journal's on a resume.
  [[nodiscard]] ReadOptions Reading() const;
  // The exclusion lists applied again to the rows not sent yet (and, with resendUnknown, to
  // those that may not have been).
  void Rescreen(JournalStore& journal);
  // The recipients' numbers of a journal brought up from a version that did not keep them.
  void ReadNumbers(JournalStore& journal);
  // The journal's window and rate for a plan that leaves them to it; the plan's kept else.
  void KeepPace(JournalStore& journal, bool resumed);

  Plan _plan;
  std::unique_ptr<MessageTemplate> _template;
  bool _allowEmpty = false;
  Checked _file;
  std::string _sender;
  bool _ptp = false;
  std::size_t _toSend = 0;
  bool _outOfCredit = false;
  bool _outsideWindow = false;
  bool _leaseLapsed = false;
  bool _joined = false;
  bool _accountRefused = false;
  bool _windowFromJournal = false;
  bool _rateFromJournal = false;
  std::string _windowZone;
  // Held against a second run for as long as it is open.
  std::unique_ptr<JournalStore> _journal;
};

// Batch(plan, ignore bad rows).Run(...).
[[nodiscard]] Counts Run(const Plan& plan, Sender& sender, StopToken stop, Observer& observer);

// What a run of `file` would send, checked as a new journal would check it (every id that
// will be sent unique), in a scratch database that is gone when it returns.
[[nodiscard]] Checked DryRun(const std::string& file, const std::string& sender,
                             const std::function<void(const BadRow&)>& onBad);
// The same for a plan's file, sender, template and allowEmpty.
[[nodiscard]] Checked DryRun(const Plan& plan, const std::function<void(const BadRow&)>& onBad);

// REALFILE.journal: one file under two names is one batch when the names are symbolic links
// to one path, or hard links in one folder (the journal of the first name in that folder that
// has one). A hard link in another folder is not found: give it the journal's path.
[[nodiscard]] std::string DefaultJournalPath(const std::string& file);
// Whether `journal` is a database's URI (postgresql://… or postgres://…), not a file.
[[nodiscard]] bool IsDatabaseJournal(const std::string& journal);
// The campaign a new batch of `file` is made under when none is named: its base name.
[[nodiscard]] std::string DefaultCampaign(const std::string& file);

}  // namespace zelsms::batch
