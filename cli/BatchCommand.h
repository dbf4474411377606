// zelsms batch: sends every row of a CSV file, exactly as far as the journal can prove, and
// resumes where an earlier run stopped (and with --track, then tracks it); zelsms
// batch-report: what a journal holds.
#pragma once

#include "Arguments.h"
#include "Console.h"

namespace CLI {
class App;
class Validator;
}

namespace zelsms::cli {

int Batch(const Console& console, const Arguments& arguments);
void BatchOptions(CLI::App& command, Arguments& arguments);

int BatchReport(const Console& console, const Arguments& arguments);

void BatchReportOptions(CLI::App& command, Arguments& arguments);

}  // namespace zelsms::cli
