// delivery --follow: asks for the delivery state of the given ids every --every, and prints
// each change of an id's state once (its first state too), until every state is final
// (DeliveryClass.h) or --give-up-after has passed since the start. Ids whose state is final
// are not asked about again; the others go many to a request (kIdsPerRequest).
//
// NotFound counts as pending for kNotFoundGrace from the follower's start, since the send
// time is not known here: an id is given a chance to become findable, then counts as failed.
//
// Ends with kSucceeded once every state is final or on SIGINT or SIGTERM; kGaveUp when
// --give-up-after passed first; kOutputLost when standard output is closed or cannot be
// written; kUnreadable for an answer that is not a list of states, one state per id. A poll
// that gets no answer is retried with a back-off and a line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Arguments.h"
#include "Console.h"

namespace zelsms::cli {

// Enough to keep a request small (by GET, 100 ids are about 1 KB), few enough requests for
// thousands of ids.
inline constexpr std::size_t kIdsPerRequest = 100;

[[nodiscard]] int FollowDelivery(const Console& console, const GlobalOptions& global, const DeliveryOptions& options,
                                 const std::vector<std::int64_t>& zelIds);

}  // namespace zelsms::cli
