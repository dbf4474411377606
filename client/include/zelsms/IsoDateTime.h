// ISO 8601 text for TDateTime values, as local clock readings: for dates that travel between
// programs whose regional settings differ (JSON answers, command lines, logs).
// None of them depends on the locale or the regional settings; TryParseIsoDateTimeAsLocal
// depends on the local time zone (TZ) for a text that names its zone, as converting must.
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
// reading as written. The gateway's texts are read this way: the dates this client sends it
// are local clock readings that end in "Z" all the same, so a zone in its answers cannot be
// taken to name a moment. Nothing for any other text or a date that does not exist.
[[nodiscard]] ZELSMS_EXPORT std::optional<TDateTime> TryParseIsoDateTime(std::string_view text) noexcept;

// The same forms, for a text that a person wrote (an option, a column of a list): one that
// names its zone ("Z", "+03:30", "-05") names one moment, and the value is that moment's
// local clock reading ("2016-02-03T08:00Z" is 09:00 in Berlin in winter). Without a zone the
// value is the clock reading as written. Nothing also for a moment whose local reading falls
// outside years 1 to 9999.
[[nodiscard]] ZELSMS_EXPORT std::optional<TDateTime> TryParseIsoDateTimeAsLocal(std::string_view text) noexcept;

// Writes "2016-02-03T08:03:05.007", every field zero-padded, no zone. A value outside years
// 1 to 9999 raises ConvertError.
[[nodiscard]] ZELSMS_EXPORT std::string IsoDateTime(TDateTime value);

}  // namespace zelsms
