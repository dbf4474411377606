// Date-time to text and back under the process-wide regional settings.
#pragma once

#include <string>

#include "zelsms/DateTime.h"
#include "zelsms/Export.h"
#include "zelsms/RegionalSettings.h"

namespace zelsms {

// Reads optional blanks, a date of two or three numbers joined by the date separator in the
// settings' date order (with two, the year is the current one; a one- or two-digit year is
// placed within 50 years of today), then optionally blanks and a time: hour, [separator
// minute, [separator second, [decimal separator, 1-3 digits of milliseconds]]], with an AM or
// PM text (the locale's, or "AM"/"PM") before the hour or after the time. Trailing blanks are
// allowed. Anything else raises ConvertError("'<text>' is not a valid date and time").
[[nodiscard]] ZELSMS_EXPORT TDateTime StrToDateTime(const std::string& text);
[[nodiscard]] ZELSMS_EXPORT TDateTime StrToDateTime(const std::string& text, const RegionalSettings& settings);

// The date under the settings' date format, then, unless the time is exactly midnight, a
// space and the time under the time format.
[[nodiscard]] ZELSMS_EXPORT std::string DateTimeToStr(TDateTime value);
[[nodiscard]] ZELSMS_EXPORT std::string DateTimeToStr(TDateTime value, const RegionalSettings& settings);

}  // namespace zelsms
