// The gateway's result codes for a send (group or point to point).
#pragma once

#include <cstdint>
#include <optional>

namespace zelsms {

// No member has the value 0: a zero byte means "no result code".
enum class TSmsReturn : std::uint8_t {
  tsSuccessful = 1,
  UnknownError = 2,
  InsufficientCredit = 3,
  ForbiddenHours = 4,
  Filtered = 5,
  NoFilters = 6,
  PrivateNumberIsDisable = 7,
  ArgumentIsNullOrIncorrect = 8,
  MessageBodyIsNullOrEmpty = 9,
  PrivateNumberIsIncorrect = 10,
  ReceptionNumberIsIncorrect = 11,
  SentTypeIsIncorrect = 12,
  Warning = 13,
  PanelIsBlocked = 14,
  SiteUpdating = 15,
};

// The member that `value` names, or nothing when no member has that value.
[[nodiscard]] constexpr std::optional<TSmsReturn> ToSmsReturn(std::uint8_t value) noexcept {
  if (value >= 1 && value <= 15) return static_cast<TSmsReturn>(value);
  return std::nullopt;
}

}  // namespace zelsms
