/*
 * Converts delivery states to names and back, folds the states of a row's recipients into one, and
 * tallies rows by state, with failures also counted by reason.
 */
#include "zelsms/batch/Delivery.h"

#include <algorithm>

namespace zelsms::batch {
namespace {

// Indexed by the numeric value of RowDelivery, so the order must match the enum's.
constexpr std::string_view kNames[] = {"", "delivered", "failed", "pending", "expired"};

}  // namespace

std::string_view Name(RowDelivery delivery) { return kNames[static_cast<std::size_t>(delivery)]; }

// The search skips the empty name at 0; an unknown name and an empty one both give None.
RowDelivery RowDeliveryNamed(std::string_view name) {
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    if (name == kNames[i]) return static_cast<RowDelivery>(i);
  }
  return RowDelivery::None;
}

RowDelivery RowDeliveryOf(const std::vector<RowDelivery>& recipients) {
  const auto any = [&](RowDelivery d) { return std::find(recipients.begin(), recipients.end(), d) != recipients.end(); };
  // One unsettled recipient holds back the whole row, as does an empty list.
  if (recipients.empty() || any(RowDelivery::Pending) || any(RowDelivery::None)) return RowDelivery::Pending;
  if (any(RowDelivery::Expired)) return RowDelivery::Expired;
  if (any(RowDelivery::Failed)) return RowDelivery::Failed;
  return RowDelivery::Delivered;
}

void DeliveryCounts::Add(RowDelivery delivery, const std::string& failedReason) {
  switch (delivery) {
    case RowDelivery::None: break;
    case RowDelivery::Delivered: ++delivered; break;
    case RowDelivery::Pending: ++pending; break;
    case RowDelivery::Expired: ++expired; break;
    case RowDelivery::Failed:
      ++failed;
      ++failedBy[failedReason];
      break;
  }
}

}  // namespace zelsms::batch
