// inbox --follow: every received message printed once, as it arrives, for as long as the
// follower runs. The gateway only answers "what arrived between these two dates", so the
// follower asks every --every for a window that moves with time: from the moment of the last
// poll less --overlap to now plus --overlap (the gateway's clock and this one may disagree by
// that much), and drops the messages it printed already (InboxFollowState.h). With --reset,
// the span each poll printed is reset, and a reset that fails is asked again over that span.
//
// Ends with kSucceeded on SIGINT or SIGTERM; kOutputLost when standard output is closed or
// cannot be written (or the --state file cannot); kUnreadable when the gateway answers
// something that is not a list of messages (a wrong password is answered so, and asking again
// gets the same). A poll that gets no answer is retried with a back-off (FollowWait.h) and a
// line on standard error: a follower outlives a gateway's restart. A stop is taken between
// polls: one that comes during an exchange waits for it to end.
#pragma once

#include "Arguments.h"
#include "Console.h"

namespace zelsms::cli {

[[nodiscard]] int FollowInbox(const Console& console, const GlobalOptions& global, const InboxOptions& options);

}  // namespace zelsms::cli
