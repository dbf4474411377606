// The hours of the day rows may be started in (--window HH:MM-HH:MM, local time). A window
// whose end is before its start runs past midnight (22:00-06:00); one whose ends are equal
// is the whole day.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace zelsms::batch {

struct DailyWindow {
  int start = 0, end = 0;  // minutes after midnight
  [[nodiscard]] bool Contains(int minute) const;
  // How long from `now` (local time) until the window opens; zero inside it.
  [[nodiscard]] std::chrono::seconds UntilOpen(std::time_t now) const;
  [[nodiscard]] std::string Text() const;  // "HH:MM-HH:MM"
};

// Empty for text that is not HH:MM-HH:MM with hours 0-23 and minutes 0-59.
[[nodiscard]] std::optional<DailyWindow> ParseDailyWindow(const std::string& text);

}  // namespace zelsms::batch
