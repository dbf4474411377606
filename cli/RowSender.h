// Sending one row of a batch and saying what became of it, in the journal's terms: sent or
// refused when the gateway answered a send result; failed when nothing reached it (safe to
// send again); unknown when it may have the message but no readable answer came.
#pragma once

#include <string>

#include <zelsms/TransportFailure.h>
#include <zelsms/Zelsms.h>

#include "BatchFile.h"
#include "Journal.h"

namespace zelsms::cli {

// How many recipients a row's comma-separated `to` names.
[[nodiscard]] std::size_t RecipientCount(const std::string& to);

// The yourMessageIds of a row: its id, or for several recipients "<id>-1,<id>-2,...", one
// per recipient as the gateway expects.
[[nodiscard]] std::string YourMessageIds(const std::string& id, const std::string& to);

// Whether a transport failure proves that the request did not reach the gateway.
[[nodiscard]] RowState StateAfter(const TransportFailure& failure);

// One attempt: a GroupSms (PtpSms with `ptp`), send type 1. Never throws for what the
// gateway or the network did.
[[nodiscard]] RowOutcome SendRow(ZelSmsClass& client, const BatchRow& row, bool ptp);

}  // namespace zelsms::cli
