// ISO 8601 text for TDateTime values, as local clock readings: for dates that travel between
// programs whose regional settings differ (JSON answers, command lines, logs).
// Neither function depends on the locale or the regional settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelsms/DateTime.h"
#include "zelsms/Export.h"

namespace zelsms {

// Reads "2016-02-03", "2016-02-03T08:03", "2016-02-03T08:03:05" and "2016-02-03T08:03:05.007"
// (a space may stand for "T"; a fraction of any length is cut to milliseconds), optionally
// followed by "Z" or an offset such as "+03:30", which is dropped: the value is the clock
// reading as written. Nothing for any other text or a date that does not exist.
[[nodiscard]] ZELSMS_EXPORT std::optional<TDateTime> TryParseIsoDateTime(std::string_view text) noexcept;

// Writes "2016-02-03T08:03:05.007", every field zero-padded, no zone. A value outside years
// 1 to 9999 raises ConvertError.
[[nodiscard]] ZELSMS_EXPORT std::string IsoDateTime(TDateTime value);

}  // namespace zelsms
