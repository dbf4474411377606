// The outbox's rows as a test reads them from outside the service, from either store: each
// row's key, state and reason, as an application would look its messages up.
#pragma once

#include <string>
#include <vector>

namespace zelsms::testing {

struct QueueRow {
  std::string key;  // app_key; empty for a row queued without one
  std::string state;
  std::string reason;
};

// Every row of the outbox in `queue` (a postgresql:// URI or a SQLite file), in id order;
// none when it cannot be read (the reason in `error`).
[[nodiscard]] std::vector<QueueRow> ReadQueue(const std::string& queue, std::string& error);

// How many rows of the outbox in `queue` are in a state the service has finished with (sent,
// refused or unknown); -1 when it cannot be read.
[[nodiscard]] long long CountSettled(const std::string& queue);
// How many are marked sending: claimed by a service, their request perhaps under way.
[[nodiscard]] long long CountSending(const std::string& queue);

}  // namespace zelsms::testing
