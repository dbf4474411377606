// How integer and date-time arguments are written into a request. Fixed formats, never the
// user's regional settings or the C locale, so that the gateway sees the same text on every
// machine.
#pragma once

#include <cstdint>
#include <string>

#include "zelsms/DateTime.h"

namespace zelsms::detail {

// "2016-02-03T08:03:05.007Z": the local clock reading, with no time-zone conversion.
[[nodiscard]] std::string WireDateTime(TDateTime value);

// Decimal, with a leading "-" when negative.
[[nodiscard]] std::string WireInteger(std::int32_t value);

}  // namespace zelsms::detail
