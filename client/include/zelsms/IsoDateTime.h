// ISO 8601 text for TDateTime values, as local clock readings: for dates that travel between
// programs whose regional settings differ (JSON answers, command lines, logs).
// Neither function depends on the locale or the regional settings; reading a text that names
// its zone depends on the local time zone (TZ), as converting to local time must.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelsms/DateTime.h"
#include "zelsms/Export.h"

namespace zelsms {

// Reads "2016-02-03", "2016-02-03T08:03", "2016-02-03T08:03:05" and "2016-02-03T08:03:05.007"
// (a space may stand for "T"; a fraction of any length is cut to milliseconds), optionally
// followed by "Z" or an offset such as "+03:30" or "-05": such a text names one moment, and
// the value is that moment's local clock reading ("2016-02-03T08:00Z" is 09:00 in Berlin).
// Without a zone the value is the clock reading as written. Nothing for any other text, a
// date that does not exist, or one whose local reading falls outside years 1 to 9999.
[[nodiscard]] ZELSMS_EXPORT std::optional<TDateTime> TryParseIsoDateTime(std::string_view text) noexcept;

// Writes "2016-02-03T08:03:05.007", every field zero-padded, no zone. A value outside years
// 1 to 9999 raises ConvertError.
[[nodiscard]] ZELSMS_EXPORT std::string IsoDateTime(TDateTime value);

}  // namespace zelsms
