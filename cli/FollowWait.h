// The pace of a follower's (inbox --follow, delivery --follow) polls; its waits between them
// are StopSignals::Wait's.
#pragma once

#include <chrono>

#include <zelsms/batch/PollPace.h>

namespace zelsms::cli {

// The wait before the next poll, as batch-track backs off.
using batch::PollPace;

}  // namespace zelsms::cli
