// A row's state in the journal, what became of one attempt at it, and the counts of a
// batch. Spelled in the journal as Name() spells them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelsms::batch {

// pending: not sent yet; sending: marked, on disk, before its request left; sent and refused:
// the gateway answered; failed: nothing reached the gateway (safe to send again); unknown:
// the gateway may have it, but no readable answer came; deferred: the gateway took nothing and
// said "not now" (SendOutcomeOf), so a later run sends it again; excluded: every recipient is
// on an exclusion list, and it is never sent.
enum class RowState : std::uint8_t { Pending, Sending, Sent, Refused, Failed, Unknown, Deferred, Excluded };
inline constexpr std::size_t kRowStates = 8;

[[nodiscard]] std::string_view Name(RowState state);
[[nodiscard]] std::optional<RowState> RowStateNamed(std::string_view name);

// What became of one attempt at a row.
struct RowOutcome {
  RowState state = RowState::Pending;
  std::optional<int> status;  // the gateway's send status, when it answered one
  std::string sendId;
  std::string zelIds;  // JoinZelIds
  std::string reason;  // why it was refused, failed or is unknown
};

struct Counts {
  std::size_t byState[kRowStates] = {};
  std::int64_t sentParts = 0;  // the SMS parts of the sent rows, all recipients
  [[nodiscard]] std::size_t Total() const;
  [[nodiscard]] std::size_t Of(RowState state) const { return byState[static_cast<std::size_t>(state)]; }
};

}  // namespace zelsms::batch
