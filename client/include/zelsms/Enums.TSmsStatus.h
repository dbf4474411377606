// The gateway's delivery states of a sent message.
#pragma once

#include <cstdint>
#include <optional>

namespace zelsms {

// The values, not the order of declaration, identify a state: 5, 7 and 12 name none, and
// NotDeliverdCanceled (8) stands where the gateway lists it. The spellings are the gateway's.
enum class TSmsStatus : std::uint8_t {
  NotFound = 0,
  DoNotSend = 1,
  InQueue = 2,
  Sent = 3,
  InsufficientCredit = 4,
  Block = 6,
  NotDeliverdSmsAdvertisingBlock = 9,
  NotDeliverdBlackList = 10,
  NotDeliverdDelay = 11,
  NotDeliverdCanceled = 8,
  NotDeliverdNoViber = 13,
  NotDeliverdFiltering = 14,
  WaitingForRecheckInOprator = 15,
  OpratorFault = 16,
  NotDeliveredBlocked = 17,
  SendedButStatusNotUpdated = 18,
  NotDeliveredDuplicate = 19,
  NotDeliveredBlockPanel = 20,
  NotDeliveredUnknownNumber = 21,
};

// The member that `value` names, or nothing when no member has that value.
[[nodiscard]] constexpr std::optional<TSmsStatus> ToSmsStatus(std::uint8_t value) noexcept {
  if (value > 21 || value == 5 || value == 7 || value == 12) return std::nullopt;
  return static_cast<TSmsStatus>(value);
}

}  // namespace zelsms
