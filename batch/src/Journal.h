// The batch journal: an SQLite database that holds the file's checksum, the batch's options,
// and each row's state. A row is marked sending, and that is on disk, before its request
// leaves; so after a crash or a power cut, a row that may have reached the gateway is never
// taken for one that did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Sqlite.h"
#include "zelsms/batch/Report.h"
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

struct JournalRow {
  std::size_t row = 0;
  std::size_t line = 0;
  std::string id;
  std::string to;
  std::int64_t parts = 0;
};

// One connection, used by one thread at a time.
class Journal {
 public:
  enum class Access { ReadOnly, ReadWrite };
  // Opens PATH, creating it (0600) when it is ReadWrite and does not exist. Raises
  // StorageError(Opening) for a file that is not a batch journal or cannot be opened.
  Journal(const std::string& path, Access access);

  [[nodiscard]] const std::string& Path() const { return _db.Path(); }
  [[nodiscard]] sqlite::Database& Database() { return _db; }

  [[nodiscard]] std::optional<std::string> Setting(const std::string& key);
  void SetSetting(const std::string& key, const std::string& value);

  void AddRow(const JournalRow& row);
  // `now` is the time the change is stamped with (ISO 8601), one for a whole commit.
  void MarkSending(std::size_t row, const std::string& now);
  void Record(std::size_t row, const RowOutcome& outcome, const std::string& now);

  // Every row's state, indexed by row number (index 0 unused).
  [[nodiscard]] std::vector<RowState> States();
  [[nodiscard]] Counts Totals();
  void ForEachRow(const std::function<void(const ReportRow&)>& each);

 private:
  // Declared first, destroyed last: every statement below is finalised before the
  // connection closes.
  sqlite::Database _db;
  std::optional<sqlite::Statement> _addRow, _markSending, _record;
};

}  // namespace zelsms::batch
