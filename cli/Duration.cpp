#include "Duration.h"

#include <cmath>
#include <string_view>

namespace zelsms::cli {
namespace {

// Milliseconds in one of each unit; a number alone is seconds.
std::optional<double> UnitMilliseconds(char unit) {
  switch (unit) {
    case 's': return 1'000.0;
    case 'm': return 60'000.0;
    case 'h': return 3'600'000.0;
    case 'd': return 86'400'000.0;
    default: return std::nullopt;
  }
}

// Digits with at most one point and a digit somewhere: "5", "0.5", ".5", "5.". Read by hand,
// since strtod would also take "inf", "1e3", " 5", "+5" and the locale's decimal comma.
std::optional<double> DecimalNumber(std::string_view text) {
  double whole = 0;
  double scale = 0;  // 0 before the point; then 0.1, 0.01, ...
  bool digit = false;
  for (const char c : text) {
    if (c == '.') {
      if (scale != 0) return std::nullopt;
      // Marks the point as seen. The next digit divides it before use, so ".25" adds 2 * 0.1 and
      // then 5 * 0.01.
      scale = 1;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digit = true;
    if (scale == 0) {
      // A very long run of digits can grow to infinity, which ParseDuration refuses.
      whole = whole * 10 + (c - '0');
    } else {
      scale /= 10;
      whole += (c - '0') * scale;
    }
  }
  // Refuses "." and the empty text that a lone unit letter leaves.
  if (!digit) return std::nullopt;
  return whole;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string_view number = text;
  double unit = 1'000.0;
  if (const auto letter = UnitMilliseconds(text.back())) {
    unit = *letter;
    number.remove_suffix(1);
  }
  const auto value = DecimalNumber(number);
  if (!value) return std::nullopt;
  // Rounding comes before the range check: "0.0006" is 0.6 ms and becomes 1, while "0.0004"
  // becomes 0 and is refused.
  const double milliseconds = std::round(*value * unit);
  const double most = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxDuration).count();
  // The range is checked while the value is still a double, since converting one that does not fit
  // an integer is undefined.
  if (!std::isfinite(milliseconds) || milliseconds < 1 || milliseconds > most) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(milliseconds));
}

CLI::Validator DurationText() {
  // CLI11 takes an empty string as acceptance and any other as the error message.
  return CLI::Validator(
      [](std::string& value) {
        return ParseDuration(value) ? std::string()
                                    : std::string("a duration from 1 ms to 3650d: seconds (30, 0.5) or a number "
                                                  "with s, m, h or d (90s, 5m, 2h, 3d)");
      },
      "", "");
}

std::string ShownDuration(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  const struct {
    long long size;
    const char* unit;
  } units[] = {{86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}};
  // The largest unit that divides evenly wins: 36 hours gives "36h", 72 hours "3d" and 90 seconds
  // "90s".
  for (const auto& u : units) {
    if (ms % u.size == 0) return std::to_string(ms / u.size) + u.unit;
  }
  // Not whole seconds: seconds with the fraction, "0.5s", "1.25s".
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

std::string ShownWait(std::chrono::seconds wait) {
  const long long seconds = wait.count();
  if (seconds < 60) return std::to_string(seconds < 0 ? 0 : seconds) + "s";
  // Rounded up without adding first: a gateway's Retry-After may be as long as the type holds.
  const long long minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  const long long days = minutes / (24 * 60), hours = minutes / 60 % 24;
  std::string text;
  if (days > 0) text += std::to_string(days) + "d ";
  if (days > 0 || hours > 0) text += std::to_string(hours) + "h ";
  return text + std::to_string(minutes % 60) + "m";
}

}  // namespace zelsms::cli
