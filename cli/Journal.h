// The batch journal: an SQLite database (write-ahead log, every commit synced) that holds
// the file's checksum, the batch's options, and each row's state. A row is marked sending,
// and that is on disk, before its request leaves; so after a crash or a power cut, a row
// that may have reached the gateway is never taken for one that did not.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelsms::cli {

// Spelled in the journal as the names below; the order is the database's too.
enum class RowState : std::uint8_t { Pending, Sending, Sent, Refused, Failed, Unknown };
inline constexpr std::size_t kRowStates = 6;

[[nodiscard]] const char* Name(RowState state);
[[nodiscard]] std::optional<RowState> RowStateNamed(const std::string& name);

// What became of one attempt at a row.
struct RowOutcome {
  RowState state = RowState::Pending;
  std::optional<int> status;  // the gateway's send status, when it answered one
  std::string sendId;
  std::string zelIds;  // comma separated
  std::string reason;  // why it failed or is unknown
};

struct JournalRow {
  std::size_t row = 0;
  std::size_t line = 0;
  std::string id;
  std::string to;
  std::int64_t parts = 0;
};

struct JournalCounts {
  std::size_t byState[kRowStates] = {};
  std::int64_t sentParts = 0;  // the SMS parts of the sent rows, all recipients
  [[nodiscard]] std::size_t Total() const;
  [[nodiscard]] std::size_t Of(RowState state) const { return byState[static_cast<std::size_t>(state)]; }
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// One connection, used by one thread at a time. Raises Failure(kUsage) for a journal it
// cannot open or that is not a batch journal, and Failure(kNoAnswer) when a write fails.
class Journal {
 public:
  // Opens PATH, creating it when `create` is true and it does not exist.
  Journal(const std::string& path, bool create);

  [[nodiscard]] std::optional<std::string> Setting(const std::string& key);
  void SetSetting(const std::string& key, const std::string& value);

  void Begin();
  void Commit();
  void AddRow(const JournalRow& row);
  // `now` is the time the change is stamped with (ISO 8601), one for a whole commit.
  void MarkSending(std::size_t row, const std::string& now);
  void Record(std::size_t row, const RowOutcome& outcome, const std::string& now);

  // Every row's state, indexed by row number (index 0 unused).
  [[nodiscard]] std::vector<RowState> States();
  [[nodiscard]] JournalCounts Counts();

  // Calls `each` for every row in order with its line, id, recipients, state, status,
  // zel ids and reason.
  struct ReportRow {
    std::size_t line;
    std::string id, to;
    RowState state;
    std::optional<int> status;
    std::string zelIds, reason;
  };
  template <typename Each>
  void ForEachRow(Each each) {
    Statement statement = Prepare("SELECT line, id, recipients, state, status, zel_ids, reason FROM rows ORDER BY row");
    while (Step(statement.get())) each(ReadReportRow(statement.get()));
  }

 private:
  Statement Prepare(const char* sql);
  bool Step(sqlite3_stmt* statement);
  void Execute(const char* sql);
  ReportRow ReadReportRow(sqlite3_stmt* statement);

  std::unique_ptr<sqlite3, SqliteClose> _db;
  std::string _path;
  Statement _addRow, _markSending, _record;
};

}  // namespace zelsms::cli
