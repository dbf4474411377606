// Reading a journal without changing it, for batch-report: its counts and every row. It is
// opened read-only (immutable on a read-only mount), and what is not a journal is refused
// without a byte written to it; nor is the lock file made.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

class Journal;

struct ReportRow {
  std::size_t line = 0;
  std::string id, to;
  RowState state = RowState::Pending;
  std::optional<int> status;
  std::string zelIds, reason;
  std::string dropped;  // the recipients an exclusion list took off the row, comma-separated
};

class JournalReport {
 public:
  // Raises InputError for what is not a batch journal, StorageError when it cannot be read.
  explicit JournalReport(const std::string& path);
  ~JournalReport();
  JournalReport(const JournalReport&) = delete;
  JournalReport& operator=(const JournalReport&) = delete;

  // Whether a run holds the journal now. When none does, a row left sending was in flight
  // when its run stopped, and both below show it as unknown.
  [[nodiscard]] bool Live() const { return _live; }
  [[nodiscard]] Counts Totals();
  void ForEachRow(const std::function<void(const ReportRow&)>& each);

 private:
  std::unique_ptr<Journal> _journal;
  bool _live = false;
};

}  // namespace zelsms::batch
