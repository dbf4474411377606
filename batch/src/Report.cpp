#include "zelsms/batch/Report.h"

#include "JournalStore.h"

namespace zelsms::batch {

JournalReport::JournalReport(const std::string& path, const std::string& campaign, const std::string& schema)
    : _journal(OpenForReport({path, campaign, schema}, _live)) {}

JournalReport::~JournalReport() = default;

Counts JournalReport::Totals() {
  Counts counts = _journal->Totals();
  if (!_live) {
    counts.byState[static_cast<std::size_t>(RowState::Unknown)] += counts.Of(RowState::Sending);
    counts.byState[static_cast<std::size_t>(RowState::Sending)] = 0;
  }
  return counts;
}

void JournalReport::ForEachRow(const std::function<void(const ReportRow&)>& each) { _journal->ForEachRow(each, !_live); }

DeliveryCounts JournalReport::Deliveries() {
  DeliveryCounts counts;
  _journal->ForEachRow([&](const ReportRow& row) { counts.Add(row.delivery, row.failedReason); }, false);
  return counts;
}

}  // namespace zelsms::batch
