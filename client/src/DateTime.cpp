/*
 * Converts between calendar fields and TDateTime, a double whose whole part counts days from
 * 1899-12-30 and whose fraction is the time of day. Both directions pass through an integer count
 * of days from 1970-01-01, shifted by kEpochOffset, and a count of milliseconds after midnight.
 * Encoding checks each field's range before any arithmetic; decoding checks the value first and
 * the resulting year again at the end. Now() feeds the local clock through the same encoding.
 */
#include "zelsms/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "zelsms/ConvertError.h"

namespace zelsms {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 1970-01-01 to the TDateTime epoch, 1899-12-30.
constexpr std::int64_t kEpochOffset = -25'569;

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; TryEncodeDateTime checks it before calling.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's days_from_civil: days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * m + 2) / 5 gives the days before a month counted from March as 0: for April, m is 1 and
  // 155 / 5 is March's 31 days.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 and day 135080 in it; that
// gives yoe 369, doy 306 and mp 10, hence 1 January, and 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t z, DateTimeFields& f) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  f.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (f.month <= 2));
}

// The value of the calendar day `days` (since the epoch) at `msOfDay` after midnight.
TDateTime Combine(std::int64_t days, std::int64_t msOfDay) {
  const double time = static_cast<double>(msOfDay) / kMsPerDay;
  // Before the epoch the time is subtracted, so that the fraction's size is still the time of day:
  // day -1 at 06:00 is -1.25, not -0.75.
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

}  // namespace

std::optional<TDateTime> TryEncodeDateTime(const DateTimeFields& f) noexcept {
  if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59) return std::nullopt;
  if (f.second < 0 || f.second > 59 || f.millisecond < 0 || f.millisecond > 999) return std::nullopt;
  // Subtracting the negative offset moves the count to the 1899 epoch: 1970-01-01 is 0 here and
  // becomes 25569.
  const std::int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month),
                                          static_cast<unsigned>(f.day)) - kEpochOffset;
  const std::int64_t ms = ((f.hour * 60LL + f.minute) * 60 + f.second) * 1000 + f.millisecond;
  return Combine(days, ms);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const auto value = TryEncodeDateTime({year, month, day, hour, minute, second, millisecond});
  if (!value) throw ConvertError("Invalid argument to date encode");
  return *value;
}

DateTimeFields DecodeDateTime(TDateTime value) {
  // Beyond these bounds lie no year 1 to 9999; checking first also keeps NaN out.
  if (!(value > -693'595.0 && value < 2'958'466.0)) {
    throw ConvertError("Invalid argument to date decode");
  }
  // Truncating toward zero and taking the fraction's absolute value undoes Combine: -1.25 gives
  // day -1 and 21,600,000 ms, which is 06:00. It follows that -0.25 and 0.25 both decode to 06:00
  // on day 0.
  std::int64_t days = static_cast<std::int64_t>(std::trunc(value));
  std::int64_t ms = std::llround(std::fabs(value - static_cast<double>(days)) * kMsPerDay);
  if (ms >= kMsPerDay) {  // 23:59:59.9996 rounds into the next calendar day
    ms -= kMsPerDay;
    ++days;
  }
  DateTimeFields f;
  CivilFromDays(days + kEpochOffset, f);
  // The bounds above are whole days; a value just inside them can still land in year 0, or
  // round into year 10000, which no four-digit field can hold.
  if (f.year < 1 || f.year > 9999) throw ConvertError("Invalid argument to date decode");
  f.millisecond = static_cast<int>(ms % 1000);
  f.second = static_cast<int>(ms / 1000 % 60);
  f.minute = static_cast<int>(ms / 60'000 % 60);
  f.hour = static_cast<int>(ms / 3'600'000);
  return f;
}

TDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_sec may be 60 in a leap second, which the encoding would refuse, so it is held at 59. A
  // clock before 1970 leaves a negative remainder, which adding 1000 brings back into 0 to 999.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, std::min(local.tm_sec, 59), static_cast<int>((ms.count() + 1000) % 1000));
}

}  // namespace zelsms
