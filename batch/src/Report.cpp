#include "zelsms/batch/Report.h"

#include "Journal.h"

namespace zelsms::batch {

JournalReport::JournalReport(const std::string& path)
    : _journal(std::make_unique<Journal>(path, Journal::Access::ReadOnly)) {}

JournalReport::~JournalReport() = default;

Counts JournalReport::Totals() { return _journal->Totals(); }

void JournalReport::ForEachRow(const std::function<void(const ReportRow&)>& each) { _journal->ForEachRow(each); }

}  // namespace zelsms::batch
