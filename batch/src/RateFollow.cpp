#include "RateFollow.h"

#include <algorithm>

#include "RateLimiter.h"

namespace zelsms::batch::follow {
namespace {

constexpr double kDecrease = 0.9;
constexpr double kFastClimb = 0.05;  // a second
constexpr double kSlowClimb = 0.002;

}  // namespace

Lowered Lower(double rate, double count, double window) {
  // A burst may spend the gateway's whole second in a moment: over a short window the count
  // itself is the best guess of what it takes a second.
  const double took = window >= 0.25 ? count / window : count;
  const double from = rate > 0 ? std::min(rate, took) : took;
  return {from, std::max(kSlowestFollowed, from * kDecrease)};
}

double Climbed(double rate, double knee, double cap, double step) {
  if (rate <= 0) return rate;
  const bool nearKnee = rate >= 0.97 * knee && rate <= 1.03 * knee;
  double next = rate * (1 + (nearKnee ? kSlowClimb : kFastClimb) * std::min(step, 1.0));
  if (cap > 0) next = std::min(next, cap);
  return next;
}

}  // namespace zelsms::batch::follow
