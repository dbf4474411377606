// The ids a row is sent under. They are its idempotency key at the gateway: a resume must
// send a row under exactly the ids of the first try, so they are made here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelsms::batch {

// The id of a row whose file gives none: "<job>-<row>".
[[nodiscard]] std::string DefaultRowId(const std::string& job, std::size_t row);

// The ids a row is sent under: its id, or for several recipients "<id>-1", "<id>-2", ...,
// one per recipient as the gateway expects.
[[nodiscard]] std::vector<std::string> MessageIds(const std::string& id, std::size_t recipients);
// The same, joined for yourMessageIds.
[[nodiscard]] std::string YourMessageIds(const std::string& id, std::size_t recipients);

}  // namespace zelsms::batch
