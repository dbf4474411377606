// The durations --every and --give-up-after take, read in-process: every form taken, both ends
// of the range and one past each, and what is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "Duration.h"

namespace zelsms::cli {
namespace {

using std::chrono::milliseconds;

// A bare number counts as seconds. Fractions round to the nearest millisecond before the range
// check, so 0.0005 s becomes 1 ms, while 0.0004 s becomes 0 and is refused like a plain 0.
TEST(Duration, ReadsSecondsAndUnits) {
  const struct {
    const char* text;
    // Empty when the text must be refused.
    std::optional<long long> ms;
  } rows[] = {
      {"30", 30'000},      {"0.5", 500},          {".5", 500},           {"5.", 5'000},
      {"90s", 90'000},     {"5m", 300'000},       {"2h", 7'200'000},     {"3d", 259'200'000},
      {"1.5m", 90'000},    {"0.001", 1},          {"0.0005", 1},         {"3650d", 315'360'000'000},
      {"0.0004", {}},      {"0", {}},             {"0s", {}},            {"3650.001d", {}},
      {"", {}},            {"s", {}},             {".", {}},             {"-1", {}},
      {"+1", {}},          {"1e3", {}},           {"inf", {}},           {"nan", {}},
      {" 1", {}},          {"1 ", {}},            {"1,5", {}},           {"1.2.3", {}},
      {"5ms", {}},         {"5x", {}},            {"5S", {}},            {"99999999999999999999999d", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<milliseconds> parsed = milliseconds(-7);  // a parser that forgets to write fails
    parsed = ParseDuration(row.text);
    // Stops the test on a mismatch, so the dereference of `parsed` below is reached only when it
    // holds a value.
    ASSERT_EQ(parsed.has_value(), row.ms.has_value());
    if (row.ms) {
      EXPECT_EQ(parsed->count(), *row.ms);
    }
  }
}

// A whole number of minutes, hours or days takes the largest unit that divides it evenly; anything
// else stays in seconds, so 90'000 ms is 90s, not 1.5m.
TEST(Duration, IsShownInItsShortestExactForm) {
  const struct {
    long long ms;
    const char* shown;
  } rows[] = {{1, "0.001s"}, {500, "0.5s"}, {1'250, "1.25s"}, {10'000, "10s"}, {90'000, "90s"},
              {120'000, "2m"}, {7'200'000, "2h"}, {259'200'000, "3d"}, {86'400'001, "86400.001s"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(ShownDuration(milliseconds(row.ms)), row.shown);
    // The shown form must read back to the same count; a refused text gives an empty optional,
    // which equals no duration and fails here.
    EXPECT_EQ(ParseDuration(ShownDuration(milliseconds(row.ms))), milliseconds(row.ms));
  }
}

TEST(Duration, AWaitIsShownInDaysHoursAndMinutesRoundedUp) {
  const struct {
    long long seconds;
    const char* shown;
  } rows[] = {{0, "0s"}, {59, "59s"}, {60, "1m"}, {61, "2m"}, {3'600, "1h 0m"}, {39'683, "11h 2m"},
              {86'399, "1d 0h 0m"}, {86'400, "1d 0h 0m"}, {97'200, "1d 3h 0m"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(ShownWait(std::chrono::seconds(row.seconds)), row.shown);
  }
}

}  // namespace
}  // namespace zelsms::cli
