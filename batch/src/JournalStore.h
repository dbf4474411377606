// What the engine does with a journal, whichever database keeps it: an SQLite file beside the
// batch (Journal), or a campaign in a PostgreSQL schema (PgJournal). The engine makes, fills,
// claims, marks, records, settles and reports through these operations alone; each store
// keeps its SQL to itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RateBudget.h"
#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/Clock.h"
#include "zelsms/batch/Report.h"
#include "zelsms/batch/RowState.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

// Where a journal is: a file's path, or a database's URI with the campaign and the schema
// that hold it there.
struct JournalName {
  std::string journal;
  std::string campaign;
  std::string schema = "zelsms";
};

// What a sender's heartbeat does, on a connection of its own (a store that many runs share).
class SenderLease {
 public:
  virtual ~SenderLease() = default;
  // The lease renewed for its length from now, in the store's clock; false once it has
  // lapsed there, and then it is never renewed again.
  [[nodiscard]] virtual bool Renew() = 0;
  // Frees the rows senders whose leases lapsed had claimed: those not marked go back, the
  // marked ones become unknown.
  virtual void SettleLapsed() = 0;
  // This sender ends: its claims freed as a lapsed sender's are, its lease given up.
  virtual void Stop() = 0;
};

// What a campaign's senders agree on: how long a lease lasts, and how long rows the gateway
// deferred for a while wait before any sender takes them again.
struct SenderTerms {
  std::chrono::seconds lease{30};
  std::chrono::milliseconds deferredWait{std::chrono::minutes(5)};
  // The gateway account the run sends for (none given: not checked). A campaign's rows are
  // tracked at one gateway, under one account: senders alive at once must all send for it.
  Account account;
  // A run that joins after the account was topped up lifts the hold InsufficientCredit put on
  // the campaign; a sender that only registers anew after its lease lapsed does not.
  bool liftCreditHold = true;
};

// One connection, used by one thread at a time.
class JournalStore {
 public:
  virtual ~JournalStore() = default;

  // Changes that are kept together or not at all: committed by Commit(), rolled back when
  // destroyed without it (an error thrown half way never leaves one open).
  class Unit {
   public:
    virtual ~Unit() = default;
    virtual void Commit() = 0;
  };
  [[nodiscard]] virtual std::unique_ptr<Unit> Begin() = 0;

  // Which rows a pass sends: those not sent yet, or only those deferred for a while (the
  // hour, or an update of the gateway), sent again later in the same run.
  enum class Which { ToSend, DeferredForNow };

  // What messages name: the file, or the database and campaign.
  [[nodiscard]] virtual const std::string& Path() const = 0;
  // True for a journal that holds no batch yet (new, or one whose making was cut short).
  [[nodiscard]] virtual bool Empty() const = 0;
  // True for a journal an older release wrote, that Upgrade brings up to date.
  [[nodiscard]] virtual bool Outdated() const = 0;
  // A second connection to the same journal, that only reads: the rows to send are read on
  // it while this one's writer records them.
  [[nodiscard]] virtual std::unique_ptr<JournalStore> Reader() = 0;

  [[nodiscard]] virtual std::optional<std::string> Setting(const std::string& key) = 0;
  virtual void SetSetting(const std::string& key, const std::string& value) = 0;
  virtual void RemoveSetting(const std::string& key) = 0;

  // Within a unit: the schema of a new journal.
  virtual void CreateSchema() = 0;
  // Adds a row as pending under `ids` (its YourMessageIds, split); returns the line of an
  // earlier row that has one of them, and adds nothing then.
  // A row whose recipients are all dropped is added as excluded.
  [[nodiscard]] virtual std::optional<std::size_t> AddRow(const Row& row, const std::vector<std::string>& ids,
                                                          std::int64_t parts, bool excluded) = 0;
  // Every row not sent yet (pending, failed, deferred; with resendUnknown, unknown too), with
  // its parts and its recipients' numbers (empty when the journal does not know them).
  virtual void ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each) = 0;
  // A row's recipients' numbers, read from its file again; kept only when the row's
  // recipients are still `recipients`.
  virtual void SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) = 0;
  // The recipients dropped from a row not sent yet, its parts, and excluded when none is left.
  virtual void SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded) = 0;
  // Within a unit: brings an outdated journal up to date; `file` (its checksum already
  // checked) gives what the oldest journals lack.
  virtual void Upgrade(const std::optional<std::string>& file, const std::string& defaultSender) = 0;
  // The exclusion lists' numbers (as Numbers compares them) a journal keeps, so that a run
  // given no list still screens against those of earlier runs; a journal file keeps none,
  // and its runs screen against the lists they are given alone.
  [[nodiscard]] virtual std::vector<std::string> KeptExclusions() { return {}; }
  virtual void KeepExclusions(const std::vector<std::string>& keys) { (void)keys; }
  // Whether a journal keeps the time zone its window is read in (the window-zone setting, a
  // zone name as TZ takes it); a journal file does not, and each run reads it in its own.
  [[nodiscard]] virtual bool KeepsWindowZone() const { return false; }

  // Records the row count and row-number sum it checks itself against later.
  virtual void Seal() = 0;

  // `now` is the time the change is stamped with (ISO 8601), one for a whole unit.
  virtual void MarkSending(std::size_t row, const std::string& now) = 0;
  virtual void Record(std::size_t row, const RowOutcome& outcome, const std::string& now) = 0;
  // Takes back a mark whose request did not leave: the row is `back` again, its status and
  // reason as they were, and the mark is not counted among its attempts.
  virtual void Unmark(std::size_t row, RowState back, const std::string& now) = 0;
  // Rows left sending by a run that is no longer alive become unknown.
  virtual void SettleInFlight() = 0;

  // ---- many senders on one campaign. A store that several runs share at once (PostgreSQL)
  // registers each as a sender with a lease; each claims rows before it sends them, and
  // a mark succeeds only while the sender holds the row's claim and a live lease. A journal
  // file has one run at a time, and none of this.

  // Registers this run as a sender; the lease its heartbeat renews (none: one run at a time).
  [[nodiscard]] virtual std::unique_ptr<SenderLease> Join(const SenderTerms& terms) {
    (void)terms;
    return nullptr;
  }
  // The senders whose leases are alive now, this one's included once it has joined.
  [[nodiscard]] virtual std::size_t LiveSenders() { return 0; }
  // After a commit: the rows whose marks it refused (their requests must not leave), and
  // whether because the campaign holds all its senders (InsufficientCredit) rather than
  // because this sender's lease lapsed.
  struct Refusals {
    std::vector<std::size_t> rows;
    bool campaignHeld = false;
  };
  [[nodiscard]] virtual Refusals TakeRefusals() { return {}; }
  // When RowsToSend finds no row left to claim: how long until it looks again, while other
  // live senders hold rows still to send or in flight (any of them may stop); none once the
  // pass is over.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> LookAgainIn(bool resendUnknown, Which which) {
    (void)resendUnknown;
    (void)which;
    return std::nullopt;
  }
  // At a pass's end: the rows this sender claimed and did not finish go back to the campaign.
  virtual void ReleaseClaims() {}
  // Every sender the campaign has had (none in a journal file).
  [[nodiscard]] virtual std::vector<CampaignSender> CampaignSenders() { return {}; }

  // The rows to send with a number above `after`, in order, at most `limit`.
  [[nodiscard]] virtual std::vector<Row> RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown,
                                                    Which which = Which::ToSend) = 0;
  [[nodiscard]] virtual std::size_t CountDeferredForNow() = 0;
  [[nodiscard]] virtual std::size_t CountToSend(bool resendUnknown) = 0;
  [[nodiscard]] virtual Counts Totals() = 0;
  // With `settle`, a row left sending is shown as unknown (no run holds the journal).
  virtual void ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle) = 0;

  // The rate budget a run's sends take their slots from when it is kept beside the journal
  // for every run that sends for `account` (a database, on any machine), with the run's cap
  // (0: none); null where a run keeps its own (a file, or an account not known).
  [[nodiscard]] virtual std::unique_ptr<RateBudget> SharedRate(const Account& account, double cap, Clock& clock) {
    (void)account, (void)cap, (void)clock;
    return nullptr;
  }

  // ---- the campaign report: what runs record of their pace, and what it reads besides rows

  // Whether the journal keeps its runs' events (older journal files, and PostgreSQL, do not).
  [[nodiscard]] virtual bool KeepsEvents() const = 0;
  // A run's event, kept where the journal has room for events (a no-op elsewhere).
  virtual void RecordEvent(const JournalEvent& event) = 0;
  // The events recorded, in order.
  virtual void ForEachEvent(const std::function<void(const JournalEvent&)>& each) = 0;
  // Every setting, the rows' senders with their counts, and one row's recipients and text.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> Settings() = 0;
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::size_t>> Senders() = 0;
  [[nodiscard]] virtual std::pair<std::string, std::string> RowText(std::size_t row) = 0;

  // ---- tracking: what the gateway says of each gateway id of a sent row (deliveries)

  // True for a journal so old that bringing it up needs its file (Upgrade's `file`).
  [[nodiscard]] virtual bool NeedsItsFile() const { return false; }
  // Within a unit: sent rows not tracked yet whose gateway ids cannot be the gateway's
  // become unknown, with the reason.
  virtual void SettleNonGatewayIds() = 0;
  // Within a unit: each sent row not tracked yet (its number, gateway ids and when it was
  // recorded sent), for AddDelivery.
  virtual void ForEachUntracked(
      const std::function<void(std::int64_t row, const std::string& zelIds, const std::string& updated)>& each) = 0;
  virtual void AddDelivery(std::int64_t row, std::int64_t recipient, std::int64_t zelId, const std::string& sent) = 0;
  // The gateway ids not final yet, in order.
  struct OpenDelivery {
    std::int64_t row = 0, recipient = 0, zelId = 0;
    std::string sent;
    std::optional<std::int64_t> status;
  };
  [[nodiscard]] virtual std::vector<OpenDelivery> OpenDeliveries() = 0;
  // The latest status of one; `stamp` is when it was learnt: its first seen (once), its
  // change (when `statusChanged`), and its final time (`final`, empty while pending).
  virtual void UpdateDelivery(std::int64_t row, std::int64_t recipient, std::int64_t status, RowDelivery delivery,
                              const std::string& stamp, bool statusChanged, const std::string& final) = 0;
  virtual void ExpireDelivery(std::int64_t row, std::int64_t recipient, const std::string& stamp) = 0;
  // When the earliest one not final yet was sent; nothing when none is open.
  [[nodiscard]] virtual std::optional<std::string> EarliestOpenSent() = 0;

  // The lease a tracker holds on a campaign where trackers of other processes could ask the
  // same ids (a database), kept for `length` in the server's clock from each renewal, and
  // given back when destroyed. A tracker that was stopped past its lease finds it taken by
  // another, and stops asking.
  class TrackingLease {
   public:
    virtual ~TrackingLease() = default;
    // False once another tracker holds it: then this one must ask no more.
    [[nodiscard]] virtual bool Renew() = 0;
    [[nodiscard]] virtual std::chrono::milliseconds Length() const = 0;
  };
  // Raises InputError, naming the holder and until when, while another tracker's lease is
  // alive; null where the journal's own lock already keeps a second tracker out (a file).
  [[nodiscard]] virtual std::unique_ptr<TrackingLease> HoldTracking(std::chrono::milliseconds length) {
    (void)length;
    return nullptr;
  }
};

// The setting a journal brought up to version 3 (SQLite) holds until a run has read its rows' numbers
// from its file (Batch, with the file's checksum checked).
inline constexpr const char* kNumbersFromFile = "numbers-from-file";

// The reason shown for a row that was sending when its run stopped.
inline constexpr const char* kInFlightWhenStopped = "in flight when a run stopped";
// The same, for a row of a campaign many senders share, when its sender's lease lapsed.
inline constexpr const char* kInFlightWhenSenderStopped = "in flight when its sender stopped";

// The journal `name` gives, for a run, made (empty) where there is none: a file held against
// a second run until it is destroyed, or a campaign in a database that any number of runs
// send at once (each joins it as a sender when it runs). Raises InputError when another run
// holds a file or it is not a journal, StorageError when it cannot be opened.
[[nodiscard]] std::unique_ptr<JournalStore> OpenForRun(const JournalName& name);
// For a report: read only. `live` is set to whether a run holds it.
[[nodiscard]] std::unique_ptr<JournalStore> OpenForReport(const JournalName& name, bool& live);
// A private journal that is gone once closed, for a dry run's checks.
[[nodiscard]] std::unique_ptr<JournalStore> OpenScratch();
[[nodiscard]] bool JournalExists(const JournalName& name);
// What a making cut short left (after the journal is closed): nothing is kept that a later
// run would take as the file's journal.
void RemoveJournal(const JournalName& name);

}  // namespace zelsms::batch
