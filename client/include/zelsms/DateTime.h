// TDateTime: a local calendar date and time of day to the millisecond, as a count of days
// since 30 December 1899 whose fraction is the time of day. Days before that date are
// negative, with the time of day still counted forward from midnight (-1.25 is
// 29 December 1899, 06:00).
#pragma once

#include <optional>

#include "zelsms/Export.h"

namespace zelsms {

using TDateTime = double;

struct DateTimeFields {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Year 1 to 9999, a date that exists, hour 0-23, minute and second 0-59, millisecond 0-999;
// anything else gives nothing.
[[nodiscard]] ZELSMS_EXPORT std::optional<TDateTime> TryEncodeDateTime(const DateTimeFields& fields) noexcept;

// As TryEncodeDateTime; invalid fields raise ConvertError.
[[nodiscard]] ZELSMS_EXPORT TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0, int millisecond = 0);

// Rounds to the nearest millisecond, so a value written as .007 does not come back as .006.
// A value outside years 1 to 9999 once rounded (or not a number) raises ConvertError.
[[nodiscard]] ZELSMS_EXPORT DateTimeFields DecodeDateTime(TDateTime value);

// The current local date and time, to the millisecond.
[[nodiscard]] ZELSMS_EXPORT TDateTime Now();

}  // namespace zelsms
