// What a report shows of a sent row's delivery, made from its recipients as a journal's
// deliveries hold them, the same whichever store read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelsms/batch/Report.h"

namespace zelsms::batch {

// One recipient of a row, as the deliveries table holds it.
struct DeliveryRecipient {
  std::int64_t row = 0, recipient = 0;
  RowDelivery delivery = RowDelivery::None;
  std::optional<std::int64_t> status;
  std::string firstSeen, changed, final, sent;
};

// The delivery side of a sent row, from its recipients (in order, possibly fewer than its
// ids: the rest are not tracked yet).
void FillDelivery(ReportRow& row, const std::vector<DeliveryRecipient>& recipients);

}  // namespace zelsms::batch
