/*
 * Parses a daily window written HH:MM-HH:MM into two minutes of the day, tells whether a minute
 * falls inside it, and works out how many seconds remain until it next opens in local time.
 */
#include "zelsms/batch/Window.h"

#include <cstdio>

namespace zelsms::batch {
namespace {

std::optional<int> Minute(const std::string& text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (const std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace

bool DailyWindow::Contains(int minute) const {
  if (start == end) return true;
  // The end is exclusive, and a start after the end wraps past midnight: 22:00-06:00 is 1320 to
  // 360, so minutes 1380 and 100 are inside and 360 is not.
  return start < end ? minute >= start && minute < end : minute >= start || minute < end;
}

std::chrono::seconds DailyWindow::UntilOpen(std::time_t now) const {
  std::tm local{};
  localtime_r(&now, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  if (Contains(minute)) return std::chrono::seconds(0);
  // Adding a day keeps the remainder non-negative: at 23:10 (1390) a 06:00 start gives 360 - 1390
  // + 1440 = 410 minutes.
  const int minutes = (start - minute + 24 * 60) % (24 * 60);
  return std::chrono::seconds(minutes * 60 - local.tm_sec);
}

std::string DailyWindow::Text() const {
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
  return text;
}

std::optional<DailyWindow> ParseDailyWindow(const std::string& text) {
  if (text.size() != 11 || text[5] != '-') return std::nullopt;
  const std::optional<int> start = Minute(text.substr(0, 5)), end = Minute(text.substr(6));
  if (!start || !end) return std::nullopt;
  return DailyWindow{*start, *end};
}

}  // namespace zelsms::batch
