// The counts of a batch (and, when given, its delivery roll-up) as batch, batch-track and
// batch-report print them: lines of text, or one JSON object; batch-report adds the senders
// of a campaign many share.
#pragma once

#include <cstddef>
#include <vector>

#include <zelsms/batch/Delivery.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/RowState.h>

#include "Arguments.h"
#include "Console.h"

namespace zelsms::cli {

void PrintSummary(const Console& console, const GlobalOptions& global, const batch::Counts& counts,
                  const batch::DeliveryCounts* delivery, std::size_t skipped = 0,
                  const std::vector<batch::CampaignSender>* senders = nullptr);

}  // namespace zelsms::cli
