/*
 * Sorts a gateway status into delivered, pending or failed by a linear search of a constant table,
 * and turns such a class into a lower-case word. The time since sending matters for NotFound
 * alone, which is tested before the table is searched. Nothing here keeps state between calls.
 */
#include "zelsms/DeliveryClass.h"

namespace zelsms {
namespace {

struct Row {
  TSmsStatus status;
  DeliveryClass deliveryClass;
};

// One row per member; the header gives the reasons. NotFound's row is its class once the
// grace has passed.
constexpr Row kClasses[] = {
    {TSmsStatus::NotFound, DeliveryClass::Failed},
    {TSmsStatus::DoNotSend, DeliveryClass::Failed},
    {TSmsStatus::InQueue, DeliveryClass::Pending},
    {TSmsStatus::Sent, DeliveryClass::Delivered},
    {TSmsStatus::InsufficientCredit, DeliveryClass::Failed},
    {TSmsStatus::Block, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdSmsAdvertisingBlock, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdBlackList, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdDelay, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdCanceled, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdNoViber, DeliveryClass::Failed},
    {TSmsStatus::NotDeliverdFiltering, DeliveryClass::Failed},
    {TSmsStatus::WaitingForRecheckInOprator, DeliveryClass::Pending},
    {TSmsStatus::OpratorFault, DeliveryClass::Failed},
    {TSmsStatus::NotDeliveredBlocked, DeliveryClass::Failed},
    {TSmsStatus::SendedButStatusNotUpdated, DeliveryClass::Pending},
    {TSmsStatus::NotDeliveredDuplicate, DeliveryClass::Failed},
    {TSmsStatus::NotDeliveredBlockPanel, DeliveryClass::Failed},
    {TSmsStatus::NotDeliveredUnknownNumber, DeliveryClass::Failed},
};

}  // namespace

DeliveryClass DeliveryClassOf(TSmsStatus status, std::chrono::milliseconds sinceSend) noexcept {
  // The comparison is strict: a NotFound seen exactly kNotFoundGrace after sending already goes on
  // to the table and comes back Failed.
  if (status == TSmsStatus::NotFound && sinceSend < kNotFoundGrace) return DeliveryClass::Pending;
  for (const Row& row : kClasses) {
    if (row.status == status) return row.deliveryClass;
  }
  // A status without a row, such as an unlisted number cast to TSmsStatus, counts as Pending, so
  // an unknown code is not reported as a final outcome.
  return DeliveryClass::Pending;
}

std::string_view NameOf(DeliveryClass deliveryClass) noexcept {
  switch (deliveryClass) {
    case DeliveryClass::Delivered: return "delivered";
    case DeliveryClass::Pending: return "pending";
    case DeliveryClass::Failed: return "failed";
  }
  // Reached only by a value outside the cases above, which yields an empty view.
  return {};
}

}  // namespace zelsms
