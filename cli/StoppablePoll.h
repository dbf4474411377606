// One query of a follower on the session's non-blocking client, which a stop cuts short: the
// request is cancelled through its RequestHandle, and its answer, should one still come, is
// dropped, so that nothing is printed or recorded for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <zelsms/AsyncClient.h>

namespace zelsms::cli {

class Session;
class StopSignals;

// Starts a query on session.Async() (`start` passes on the callback and the handle it is
// given) and waits for its answer or a stop. The answer's text; nothing once stopped. Raises
// Failure(kNoAnswer) with the transport's reason when the exchange failed, and the query's
// own error (ConvertError) as the blocking client would.
using StartQuery = std::function<void(AsyncCallback<std::string> done, RequestHandle* handle)>;
[[nodiscard]] std::optional<std::string> PollUnlessStopped(Session& session, const StopSignals& signals,
                                                           const StartQuery& start);

}  // namespace zelsms::cli
