// The counts of a batch (and, when given, its delivery roll-up) as batch, batch-track and
// batch-report print them: lines of text, or one JSON object.
#pragma once

#include <cstddef>

#include <zelsms/batch/Delivery.h>
#include <zelsms/batch/RowState.h>

#include "Arguments.h"
#include "Console.h"

namespace zelsms::cli {

void PrintSummary(const Console& console, const GlobalOptions& global, const batch::Counts& counts,
                  const batch::DeliveryCounts* delivery, std::size_t skipped = 0);

}  // namespace zelsms::cli
