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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JournalLock.h"
#include "JournalSchema.h"
#include "JournalStore.h"
#include "Sqlite.h"

namespace zelsms::batch {

// The version that adds the events table (JournalEvent): the last step of JournalSchema.h.
inline constexpr int kEventsVersion = 4;

// One connection, used by one thread at a time.
class Journal final : public JournalStore {
 public:
  // ReadOnly: a run holds it (and may be making it still).
  // Settled: read-only, and no run has it open (no lock held, no write-ahead log beside it),
  // so SQLite is told it will not change and makes no -wal or -shm of its own.
  enum class Access { ReadOnly, Settled, ReadWrite };
  // Opens PATH, creating it (0600) when it is ReadWrite and does not exist. Raises
  // StorageError(Opening) for a file that cannot be opened, InputError for one that is not a
  // batch journal (ReadOnly) or one that was changed by hand (rows deleted or renumbered).
  // With `lock`, held until the journal is closed.
  Journal(const std::string& path, Access access, std::unique_ptr<JournalLock> lock = nullptr);
  // A private database on disk that is gone once closed, for a dry run's checks.
  struct ScratchTag {};
  explicit Journal(ScratchTag);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  [[nodiscard]] const std::string& Path() const override { return _db.Path(); }
  [[nodiscard]] sqlite::Database& Database() { return _db; }
  [[nodiscard]] std::unique_ptr<Unit> Begin() override;
  [[nodiscard]] bool Empty() const override { return _empty; }
  [[nodiscard]] bool Outdated() const override { return _version < kJournalVersion; }
  [[nodiscard]] int Version() const { return _version; }
  [[nodiscard]] std::unique_ptr<JournalStore> Reader() override;

  [[nodiscard]] std::optional<std::string> Setting(const std::string& key) override;
  void SetSetting(const std::string& key, const std::string& value) override;
  void RemoveSetting(const std::string& key) override;

  void CreateSchema() override;
  [[nodiscard]] std::optional<std::size_t> AddRow(const Row& row, const std::vector<std::string>& ids,
                                                  std::int64_t parts, bool excluded = false) override;
  void ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each) override;
  void SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) override;
  void SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded) override;
  // Brings an older journal to kJournalVersion by the steps above its version, within the
  // unit: a version-0 one takes its rows' texts from `file` (its checksum already checked).
  // One with no row left to send needs no file, and is never checked against it; without a
  // file, one with rows left to send cannot be brought up (InputError).
  void Upgrade(const std::optional<std::string>& file, const std::string& defaultSender) override;
  void Seal() override;

  void MarkSending(std::size_t row, const std::string& now) override;
  void Record(std::size_t row, const RowOutcome& outcome, const std::string& now) override;
  void Unmark(std::size_t row, RowState back, const std::string& now) override;
  void SettleInFlight() override;
  [[nodiscard]] bool NeedsItsFile() const override { return _version < 1; }
  void SettleNonGatewayIds() override;
  void ForEachUntracked(
      const std::function<void(std::int64_t row, const std::string& zelIds, const std::string& updated)>& each) override;
  void AddDelivery(std::int64_t row, std::int64_t recipient, std::int64_t zelId, const std::string& sent) override;
  [[nodiscard]] std::vector<OpenDelivery> OpenDeliveries() override;
  void UpdateDelivery(std::int64_t row, std::int64_t recipient, std::int64_t status, RowDelivery delivery,
                      const std::string& stamp, bool statusChanged, const std::string& final) override;
  void ExpireDelivery(std::int64_t row, std::int64_t recipient, const std::string& stamp) override;
  [[nodiscard]] std::optional<std::string> EarliestOpenSent() override;

  [[nodiscard]] std::vector<Row> RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown,
                                            Which which = Which::ToSend) override;
  [[nodiscard]] std::size_t CountDeferredForNow() override;
  [[nodiscard]] std::size_t CountToSend(bool resendUnknown) override;
  [[nodiscard]] Counts Totals() override;
  void ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle = false) override;
  [[nodiscard]] bool KeepsEvents() const override { return _version >= kEventsVersion; }
  void RecordEvent(const JournalEvent& event) override;
  void ForEachEvent(const std::function<void(const JournalEvent&)>& each) override;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Settings() override;
  [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> Senders() override;
  [[nodiscard]] std::pair<std::string, std::string> RowText(std::size_t row) override;

 private:
  void Prepare();
  void CheckItself();
  // Runs the steps above the journal's version; `inputs` for the rows it holds (none for a
  // new journal, which holds no rows).
  void RunSteps(const StepInputs* inputs);

  // Taken before the journal is opened and released after it is closed.
  std::unique_ptr<JournalLock> _lock;
  // Declared before the statements, destroyed after them: every statement below is
  // finalised before the connection closes.
  sqlite::Database _db;
  bool _empty = false;
  int _version = 0;
  std::optional<sqlite::Statement> _addRow, _addId, _findId, _removeId, _markSending, _record, _setNumbers,
      _unmark, _addDelivery, _updateDelivery;
  std::optional<sqlite::Statement> _recordEvent;
};

}  // namespace zelsms::batch
