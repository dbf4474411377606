/*
 * Sums up a sent row's recipients in the row itself: one delivery class, the earliest first-seen
 * and sent times, the latest change and final times, and the states by place.
 */
#include "ReportRows.h"

#include <zelsms/Answers.h>

#include <algorithm>

namespace zelsms::batch {
namespace {

std::string StatusName(std::int64_t value) {
  const std::string_view name = NameOf(static_cast<TSmsStatus>(value));
  return name.empty() ? std::to_string(value) : std::string(name);
}

std::size_t ZelIdCount(const std::string& zelIds) {
  return zelIds.empty() ? 0 : static_cast<std::size_t>(std::count(zelIds.begin(), zelIds.end(), ',')) + 1;
}

}  // namespace

void FillDelivery(ReportRow& row, const std::vector<DeliveryRecipient>& recipients) {
  std::vector<RowDelivery> classes(ZelIdCount(row.zelIds), RowDelivery::None);
  std::vector<std::string> names(classes.size());
  for (const DeliveryRecipient& r : recipients) {
    const auto k = static_cast<std::size_t>(r.recipient);
    // Skips a recipient beyond the row's ids; a negative one turns into a huge index and is
    // skipped too.
    if (k >= classes.size()) continue;
    classes[k] = r.delivery;
    if (r.status) names[k] = StatusName(*r.status);
    // The first failure with a name speaks for the row; names[k] must be set before this.
    if (r.delivery == RowDelivery::Failed && row.failedReason.empty()) row.failedReason = names[k];
    if (!r.firstSeen.empty() && (row.firstSeen.empty() || r.firstSeen < row.firstSeen)) row.firstSeen = r.firstSeen;
    if (!r.sent.empty() && (row.sent.empty() || r.sent < row.sent)) row.sent = r.sent;
    row.changed = std::max(row.changed, r.changed);
    row.final = std::max(row.final, r.final);
  }
  row.delivery = RowDeliveryOf(classes);
  // While the row is pending, one recipient's final time is not the row's.
  if (row.delivery == RowDelivery::Pending) row.final.clear();
  // Untracked recipients leave empty places: "X,,Y".
  for (std::size_t k = 0; k < names.size(); ++k) row.deliveryStates += (k ? "," : "") + names[k];
}


}  // namespace zelsms::batch
