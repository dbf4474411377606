// Lists of the gateway's message ids (ZelIds) as GetSmsDelivery takes them and as callers
// store them: decimal numbers joined by commas, with no spaces ("700000001,700000002").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelsms/Export.h"

namespace zelsms {

// "1,2,3" from {1, 2, 3}; "" from {}.
[[nodiscard]] ZELSMS_EXPORT std::string JoinZelIds(const std::vector<std::int64_t>& zelIds);

// The ids of a list JoinZelIds wrote; {} from "". Throws ConvertError for an item that is
// not a non-negative decimal number within 64 bits (an empty item, a sign, a space).
[[nodiscard]] ZELSMS_EXPORT std::vector<std::int64_t> SplitZelIds(std::string_view text);

}  // namespace zelsms
