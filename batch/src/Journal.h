// The batch journal: an SQLite database that holds the file's checksum, the batch's options,
// and each row as it will be sent (recipients, text, sender, time, id) with its state. A
// run sends from the journal alone, and a row is marked sending, on disk, before its request
// leaves; so after a crash or a power cut, a row that may have reached the gateway is never
// taken for one that did not.
//
// Its version is SQLite's user_version, and its schema the steps of JournalSchema.h. A run
// (or batch-track) brings an older journal up in place, in one transaction; batch-report
// reads every version as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JournalSchema.h"
#include "Sqlite.h"
#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/Report.h"
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

// The version that adds the events table (JournalEvent): the last step of JournalSchema.h.
inline constexpr int kEventsVersion = 4;

// The setting a journal brought up to version 3 holds until a run has read its rows' numbers
// from its file (Batch, with the file's checksum checked).
inline constexpr const char* kNumbersFromFile = "numbers-from-file";

// One connection, used by one thread at a time.
class Journal {
 public:
  // ReadOnly: a run holds it (and may be making it still).
  // Settled: read-only, and no run has it open (no lock held, no write-ahead log beside it),
  // so SQLite is told it will not change and makes no -wal or -shm of its own.
  enum class Access { ReadOnly, Settled, ReadWrite };
  // Opens PATH, creating it (0600) when it is ReadWrite and does not exist. Raises
  // StorageError(Opening) for a file that cannot be opened, InputError for one that is not a
  // batch journal (ReadOnly) or one that was changed by hand (rows deleted or renumbered).
  Journal(const std::string& path, Access access);
  // A private database on disk that is gone once closed, for a dry run's checks.
  [[nodiscard]] static Journal Scratch();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  [[nodiscard]] const std::string& Path() const { return _db.Path(); }
  [[nodiscard]] sqlite::Database& Database() { return _db; }
  // True for a journal that holds no batch yet (new, or one whose making was cut short).
  [[nodiscard]] bool Empty() const { return _empty; }
  [[nodiscard]] int Version() const { return _version; }

  [[nodiscard]] std::optional<std::string> Setting(const std::string& key);
  void SetSetting(const std::string& key, const std::string& value);
  void RemoveSetting(const std::string& key);

  // Within a transaction: the schema of a new journal, every step.
  void CreateSchema();
  // Adds a row as pending under `ids` (its YourMessageIds, split); returns the line of an
  // earlier row that has one of them, and adds nothing then.
  // A row whose recipients are all dropped is added as excluded.
  [[nodiscard]] std::optional<std::size_t> AddRow(const Row& row, const std::vector<std::string>& ids,
                                                  std::int64_t parts, bool excluded = false);
  // Every row not sent yet (pending, failed, deferred; with resendUnknown, unknown too), with
  // its parts and its recipients' numbers (empty when the journal does not know them).
  void ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each);
  // A row's recipients' numbers, read from its file again; kept only when the row's
  // recipients are still `recipients`.
  void SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers);
  // The recipients dropped from a row not sent yet, its parts, and excluded when none is left.
  void SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded);
  // Within a transaction: brings an older journal to kJournalVersion by the steps above its
  // version, given `file` (its checksum already checked) and the sender its rows default to:
  // a version-0 one takes its rows' texts from the file. One with no row left to send needs
  // no file, and is never checked against it; without a file, one with rows left to send
  // cannot be brought up (InputError).
  void Upgrade(const std::optional<std::string>& file, const std::string& defaultSender);
  // Records the row count and row-number sum it checks itself against later.
  void Seal();

  // `now` is the time the change is stamped with (ISO 8601), one for a whole commit.
  void MarkSending(std::size_t row, const std::string& now);
  void Record(std::size_t row, const RowOutcome& outcome, const std::string& now);
  // Takes back a mark whose request did not leave: the row is `back` again, its status and
  // reason as they were, and the mark is not counted among its attempts.
  void Unmark(std::size_t row, RowState back, const std::string& now);
  // Rows left sending by a run that is no longer alive become unknown.
  void SettleInFlight();
  // Sent rows not tracked yet whose gateway ids cannot be the gateway's become unknown, with
  // the reason; within a transaction.
  void SettleNonGatewayIds();

  // Which rows a pass sends: those not sent yet, or only those deferred for a while (the
  // hour, or an update of the gateway), sent again later in the same run.
  enum class Which { ToSend, DeferredForNow };
  // The rows to send with a number above `after`, in order, at most `limit`.
  [[nodiscard]] std::vector<Row> RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown,
                                            Which which = Which::ToSend);
  [[nodiscard]] std::size_t CountDeferredForNow();
  [[nodiscard]] std::size_t CountToSend(bool resendUnknown);
  [[nodiscard]] Counts Totals();
  // With `settle`, a row left sending is shown as unknown (no run holds the journal).
  void ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle = false);
  // For the campaign report (JournalReading.cpp): every setting, the rows' senders with their
  // counts, and one row's recipients and text.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Settings();
  [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> Senders();
  [[nodiscard]] std::pair<std::string, std::string> RowText(std::size_t row);
  // A run's events (JournalEvent), in a journal that has the table; read back in order.
  void RecordEvent(const JournalEvent& event);
  void ForEachEvent(const std::function<void(const JournalEvent&)>& each);

 private:
  struct ScratchTag {};
  explicit Journal(ScratchTag);
  void Prepare();
  void CheckItself();
  // Runs the steps above the journal's version; `inputs` for the rows it holds (none for a
  // new journal, which holds no rows).
  void RunSteps(const StepInputs* inputs);

  // Declared first, destroyed last: every statement below is finalised before the
  // connection closes.
  sqlite::Database _db;
  bool _empty = false;
  int _version = 0;
  std::optional<sqlite::Statement> _addRow, _addId, _findId, _removeId, _markSending, _record, _setNumbers,
      _unmark;
  std::optional<sqlite::Statement> _recordEvent;
};

// The reason shown for a row that was sending when its run stopped.
inline constexpr const char* kInFlightWhenStopped = "in flight when a run stopped";

}  // namespace zelsms::batch
