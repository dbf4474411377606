/*
 * Tells whether a send may go out, by the time of day and by the rate. A window's text becomes two
 * minute counts, and Contains tests a minute of the day against them. SendRate keeps the times of
 * the sends it admitted and decides under its mutex.
 */
#include "SendRules.h"

#include <charconv>
#include <ctime>

namespace zelsms::sandbox {
namespace {

// "HH:MM" with 00 <= HH <= 24 and 00 <= MM <= 59, 24 only as 24:00.
std::optional<int> ParseClock(std::string_view text) {
  // The exact length makes the reads at offsets 0 to 4 below valid.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  int hour = 0, minute = 0;
  for (const auto& [at, value] : {std::pair{0, &hour}, std::pair{3, &minute}}) {
    const char* first = text.data() + at;
    if (!(first[0] >= '0' && first[0] <= '9' && first[1] >= '0' && first[1] <= '9')) return std::nullopt;
    (void)std::from_chars(first, first + 2, *value);
  }
  if (minute > 59 || hour > 24 || (hour == 24 && minute != 0)) return std::nullopt;
  return hour * 60 + minute;
}

}  // namespace

bool DailyWindow::Contains(int minuteOfDay) const {
  // For 22:00-06:00, start is 1320 and end 360: minute 1380 passes the first test, 100 the second,
  // and 360 neither.
  return start < end ? minuteOfDay >= start && minuteOfDay < end : minuteOfDay >= start || minuteOfDay < end;
}

std::optional<DailyWindow> ParseDailyWindow(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = ParseClock(text.substr(0, dash));
  const auto end = ParseClock(text.substr(dash + 1));
  // 24:00 only ends a window (00:00-24:00 is the whole day); a window from a time to
  // itself names no time at all.
  if (!start || !end || *start == 24 * 60 || *start == *end) return std::nullopt;
  return DailyWindow{*start, *end};
}

int LocalMinuteOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 60 + local.tm_min;
}

bool SendRate::Admit(Clock::time_point now) {
  if (_perSecond <= 0) return true;
  std::lock_guard lock(_mutex);
  while (!_admitted.empty() && now - _admitted.front() >= std::chrono::seconds(1)) _admitted.pop_front();
  // With a limit of 2 and sends admitted at 0.0 s and 0.4 s, one at 0.9 s is refused and one at
  // 1.0 s is admitted.
  if (_admitted.size() >= static_cast<std::size_t>(_perSecond)) return false;
  _admitted.push_back(now);
  return true;
}

}  // namespace zelsms::sandbox
