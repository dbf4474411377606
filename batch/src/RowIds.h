// The ids a row is sent under, and those the gateway answers with. The former are its
// idempotency key at the gateway: a resume must send a row under exactly the ids of the first
// try, so they are made here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Whether a send's ZelIds can be the gateway's ids of its messages, which it numbers from 1
// (and which delivery tracking asks about): a row accepted with other ids is unknown.
[[nodiscard]] bool AreGatewayIds(const std::vector<std::int64_t>& zelIds);
// The same for ids joined as a journal keeps them (IdList).
[[nodiscard]] bool AreGatewayIds(const std::string& zelIds);
// Why such a row is unknown.
[[nodiscard]] std::string NotGatewayIdsReason(const std::string& zelIds);

}  // namespace zelsms::batch
