/*
 * Translates between a row's state and its name through one table, by index one way and by linear
 * search the other.
 */
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {
namespace {

// Order must match RowState's numbering, because Name indexes with the enum's value.
constexpr std::string_view kStateNames[kRowStates] = {"pending", "sending", "sent", "refused", "failed", "unknown",
                                                      "deferred", "excluded"};

}  // namespace

std::string_view Name(RowState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<RowState> RowStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kRowStates; ++i) {
    if (name == kStateNames[i]) return static_cast<RowState>(i);
  }
  return std::nullopt;
}

}  // namespace zelsms::batch
