// How the rate in force follows the gateway, whoever keeps it (RateLimiter in a run's
// memory, PgRateBudget in a database for many runs): the arithmetic alone, in seconds, with
// no clock and no lock of its own.
#pragma once

#include <chrono>

namespace zelsms::batch::follow {

// N climbs at most this often, and falls at most once in this long.
inline constexpr double kClimbEvery = 0.1;
inline constexpr double kOneDecreaseIn = 1.0;

// After a "too many": the knee (the rate the gateway said it at) and the rate to go down to,
// from the rate in force (0: none) and the `count` good answers of the last `window` seconds.
struct Lowered {
  double knee = 0;
  double rate = 0;
};
[[nodiscard]] Lowered Lower(double rate, double count, double window);

// The rate after `step` seconds of good answers since the last climb (a second at most
// counts), under `cap` (0: none); the same rate when none is in force.
[[nodiscard]] double Climbed(double rate, double knee, double cap, double step);

}  // namespace zelsms::batch::follow
