// zelsms batch: sends every row of a CSV file, exactly as far as the journal can prove, and
// resumes where an earlier run stopped (and with --track, then tracks it); zelsms
// batch-report: what a journal holds.
#pragma once

#include <cstddef>

#include <zelsms/batch/Delivery.h>
#include <zelsms/batch/RowState.h>

#include "Arguments.h"

namespace CLI {
class App;
class Validator;
}

namespace zelsms::cli {

int Batch(const Arguments& arguments);
void BatchOptions(CLI::App& command, Arguments& arguments);
// A journal argument: an existing file, or a database's URI.
[[nodiscard]] CLI::Validator JournalCheck();
// --campaign and --pg-schema, for a journal in PostgreSQL.
void DatabaseOptions(CLI::App& command, std::string& campaign, std::string& schema, const std::string& what);

int BatchReport(const Arguments& arguments);

// The counts of a batch (and, when given, its delivery roll-up) as batch, batch-track and
// batch-report print them: lines of text, or one JSON object.
void PrintSummary(const GlobalOptions& global, const batch::Counts& counts, const batch::DeliveryCounts* delivery,
                  std::size_t skipped = 0);
void BatchReportOptions(CLI::App& command, Arguments& arguments);

}  // namespace zelsms::cli
