// What became of a sent row on its way to the phones, as batch-track records it and
// batch-report rolls it up: each gateway id's class (zelsms/DeliveryClass.h, or expired when
// tracking gave up on it), and the row's class from its recipients' ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelsms::batch {

// None: the row was not sent, so nothing is on its way.
enum class RowDelivery : std::uint8_t { None, Delivered, Failed, Pending, Expired };

// "delivered", "failed", "pending", "expired"; empty for None.
[[nodiscard]] std::string_view Name(RowDelivery delivery);
[[nodiscard]] RowDelivery RowDeliveryNamed(std::string_view name);  // None for another text

// A row of several recipients is delivered when all are, pending while any is (a recipient
// not asked about yet is pending), expired when any expired and none is pending, and failed
// otherwise. A sent row with no recipient known yet is pending.
[[nodiscard]] RowDelivery RowDeliveryOf(const std::vector<RowDelivery>& recipients);

// The sent rows by class; the failed ones also by the TSmsStatus name of their first failed
// recipient (a value that names no member by its number).
struct DeliveryCounts {
  std::size_t delivered = 0, failed = 0, pending = 0, expired = 0;
  std::map<std::string, std::size_t> failedBy;
  void Add(RowDelivery delivery, const std::string& failedReason);
};

}  // namespace zelsms::batch
