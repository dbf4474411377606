// Reading a journal without changing it, for batch-report: its counts, its delivery roll-up
// and every row. It is
// opened read-only (immutable on a read-only mount), and what is not a journal is refused
// without a byte written to it; nor is the lock file made.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelsms/batch/Delivery.h"
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

class JournalStore;

struct ReportRow {
  std::size_t line = 0;
  std::string id, to;
  RowState state = RowState::Pending;
  std::optional<int> status;
  std::string zelIds, reason;
  // What batch-track learnt of a sent row (None for a row not sent): each recipient's
  // TSmsStatus name, or its number when it names no member, comma-separated and empty for
  // one not answered yet; the first failed one's; and the earliest first seen, the latest
  // change and, once the row is no longer pending, the latest final time (ISO 8601).
  RowDelivery delivery = RowDelivery::None;
  std::string deliveryStates, failedReason;
  std::string firstSeen, changed, final;
  std::string dropped;  // the recipients an exclusion list took off the row, comma-separated
};

class JournalReport {
 public:
  // `path` is a journal file, or a postgresql:// URI with the campaign and the schema that
  // hold it there. Raises InputError for what is not a batch journal, StorageError when it
  // cannot be read.
  explicit JournalReport(const std::string& path, const std::string& campaign = "",
                         const std::string& schema = "zelsms");
  ~JournalReport();
  JournalReport(const JournalReport&) = delete;
  JournalReport& operator=(const JournalReport&) = delete;

  // Whether a run holds the journal now. When none does, a row left sending was in flight
  // when its run stopped, and both below show it as unknown.
  [[nodiscard]] bool Live() const { return _live; }
  [[nodiscard]] Counts Totals();
  void ForEachRow(const std::function<void(const ReportRow&)>& each);
  // The sent rows by delivery class (all pending in a journal never tracked).
  [[nodiscard]] DeliveryCounts Deliveries();

 private:
  bool _live = false;  // before the journal: opening it sets this
  std::unique_ptr<JournalStore> _journal;
};

}  // namespace zelsms::batch
