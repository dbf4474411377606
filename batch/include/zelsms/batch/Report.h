// Reading a journal without changing it, for batch-report: its counts and every row.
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
};

class JournalReport {
 public:
  // Raises InputError for what is not a batch journal, StorageError when it cannot be read.
  explicit JournalReport(const std::string& path);
  ~JournalReport();
  JournalReport(const JournalReport&) = delete;
  JournalReport& operator=(const JournalReport&) = delete;

  [[nodiscard]] Counts Totals();
  void ForEachRow(const std::function<void(const ReportRow&)>& each);

 private:
  std::unique_ptr<Journal> _journal;
};

}  // namespace zelsms::batch
