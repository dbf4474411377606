// What inbox --follow has printed, kept between its polls and, with --state FILE, across
// runs: where the next window starts, and each message printed that a later window can
// still bring back, with the end of the last window whose answer held it. A message is
// forgotten by that end, not by its own date: a gateway may date its messages to the minute,
// to the day, in another zone or not at all while it still picks them by their real arrival
// time. Memory and the file stay bounded by the messages of three overlaps and one --every,
// however long the follower runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <zelsms/DateTime.h>
#include <zelsms/Model.h>

namespace zelsms::cli {

// What tells one printed message from another: its Id or, when the gateway gave none (the
// message reads as Id 0), the sender, the receiver, the text and the date it was given
// (to the millisecond), which the gateway writes the same way in every answer.
struct PrintedKey {
  std::int32_t id = 0;
  std::int64_t sender = 0;
  std::string receiver;
  std::string message;
  std::int64_t dateMs = 0;

  [[nodiscard]] bool HasId() const { return id != 0; }
  [[nodiscard]] bool operator<(const PrintedKey& other) const {
    return std::tie(id, sender, receiver, message, dateMs) <
           std::tie(other.id, other.sender, other.receiver, other.message, other.dateMs);
  }
};

[[nodiscard]] PrintedKey KeyOf(const GetReceiveSmsModel& message);

struct InboxFollowState {
  TDateTime from = 0;                           // the next window's start, the gateway's local time
  std::map<PrintedKey, TDateTime> printed;      // -> the end of the last window whose answer held it
};

// The largest state file read: a state holds the messages of a few overlaps, texts included
// for those without an id, and anything larger is not one (or would take long to read).
inline constexpr std::size_t kMaxStateBytes = 64u << 20;

// The state kept in `path`; nothing when there is no such file yet. Only a regular file of at
// most kMaxStateBytes is read, opened without blocking and without following a symbolic link:
// a FIFO, a device, a directory or a link is refused at once. Raises Failure(kUsage) naming
// the file when it cannot be read or is not such a state. Reads version 1 too, whose ids
// carry their own date; those are kept until a window passes that date.
[[nodiscard]] std::optional<InboxFollowState> LoadInboxFollowState(const std::string& path);

// Writes `state` to `path` as a whole or not at all: into a new file beside it (mode 0600,
// closed on exec, synced), renamed over the old one, so that a crash at any moment leaves
// either the old state or the new one. Folders missing on the way to it are made, mode 0700.
// A symbolic link at `path` is refused rather than replaced by a regular file. Raises
// Failure(kOutputLost) with the reason.
void SaveInboxFollowState(const std::string& path, const InboxFollowState& state);

// Removes what writes cut short (the follower killed, the machine stopped) left beside
// `path`: its temporary files not touched for ten minutes, so that a write still going on in
// another follower is left alone. Nothing else is removed, and a failure is not raised.
void RemoveLeftoverWrites(const std::string& path);

}  // namespace zelsms::cli
