// Limits a gateway puts on sending, as the sandbox plays them: a most sends a second for the
// account (above it, HTTP 429 with Retry-After) and hours of the day in which sends are
// refused with ForbiddenHours. Queries are not limited.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace zelsms::sandbox {

// Hours of the local day, from `start` up to (not including) `end`, in minutes after
// midnight; a window whose end comes before its start runs over midnight (22:00-06:00).
struct DailyWindow {
  int start = 0;
  int end = 0;  // up to 24 * 60
  [[nodiscard]] bool Contains(int minuteOfDay) const;
};

// Reads "HH:MM-HH:MM" (24:00 may end a window); nothing for another text or an empty window.
[[nodiscard]] std::optional<DailyWindow> ParseDailyWindow(std::string_view text);

// The minute of the local day now.
[[nodiscard]] int LocalMinuteOfDay();

// Counts sends over the last second, a sliding window: a send is admitted while fewer than
// `perSecond` were admitted in the second before it; refused sends are not counted, so a
// client that waits as told gets through.
class SendRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SendRate(std::int32_t perSecond) : _perSecond(perSecond) {}  // 0: no limit

  [[nodiscard]] bool Admit(Clock::time_point now = Clock::now());

 private:
  const std::int32_t _perSecond;
  std::mutex _mutex;
  std::deque<Clock::time_point> _admitted;  // at most _perSecond, oldest first
};

}  // namespace zelsms::sandbox
