// What inbox --follow has printed, kept between its polls and, with --state FILE, across
// runs: where the next window starts, and the ids already printed that a later window can
// still bring back (those received inside the overlap), each with its receive date so that
// it can be forgotten once no window reaches it. Memory and the file stay bounded by the
// messages of one overlap, however long the follower runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <zelsms/DateTime.h>

namespace zelsms::cli {

struct InboxFollowState {
  TDateTime from = 0;                            // the next window's start, the gateway's local time
  std::map<std::int32_t, TDateTime> printed;     // id -> receive date
};

// The state kept in `path`; nothing when there is no such file yet. Raises Failure(kUsage)
// naming the file when it cannot be read or is not such a state.
[[nodiscard]] std::optional<InboxFollowState> LoadInboxFollowState(const std::string& path);

// Writes `state` to `path` as a whole or not at all: into a new file beside it (mode 0600,
// closed on exec, synced), renamed over the old one, so that a crash at any moment leaves
// either the old state or the new one. Raises Failure(kOutputLost) with the reason.
void SaveInboxFollowState(const std::string& path, const InboxFollowState& state);

}  // namespace zelsms::cli
