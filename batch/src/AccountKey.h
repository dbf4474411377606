// A gateway account as the database keeps it for all its senders: the rate budget's key,
// and the account a campaign is sent for. One account written two ways (HTTP://Host/ and
// http://host) is one key, so that its senders share one rate; and any user name or
// password an address carries is left out, so that none is stored.
#pragma once

#include <string>

#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

// The address with its scheme and host in lower case, without user:password@ (up to its last
// @) and without the slashes that end it; the rest as it is (a path's case matters).
[[nodiscard]] std::string GatewayKey(const std::string& gateway);
[[nodiscard]] Account AccountKey(const Account& account);

}  // namespace zelsms::batch
