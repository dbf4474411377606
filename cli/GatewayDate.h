// The gateway's date answers (expiry, server-time, inbox) read the way a command line needs: one
// gateway serves machines in every locale, so a text that does not convert under the
// regional settings of gateway-locale (by default the user's own) is tried in the forms a
// gateway is known to write before it counts as unreadable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zelsms/DateTime.h>
#include <zelsms/Model.h>
#include <zelsms/Zelsms.h>

#include "Session.h"

namespace zelsms::cli {

// Runs `query` (GetPanelExpireDate or GetServertime). Its answer is read under the
// process-wide regional settings, then as ISO 8601, then in the en-US month-first forms
// (ReadKnownDateForms). Raises Failure: kNoAnswer when the exchange failed, kUnreadable
// naming gateway-locale when no form fits.
[[nodiscard]] TDateTime GatewayDateTime(Session& session, TDateTime (ZelSmsClass::*query)());

// Reads a receive answer (ParseReceivedMessages): its ReceiveDates as ISO 8601 or under the
// process-wide regional settings and, when one of them converts under neither, all of them
// again under en-US's, since one gateway writes all its dates in one form. Raises Failure:
// kNoAnswer when the exchange failed, kUnreadable (naming gateway-locale when a date was what
// could not be read) when the answer does not read either way.
[[nodiscard]] std::vector<GetReceiveSmsModel> GatewayReceivedMessages(Session& session, const std::string& answer);

// ISO 8601 (IsoDateTime.h), else M/d/yy or M/d/yyyy, optionally followed by h:mm[:ss] and an
// AM or PM, whatever the locale. Nothing when the text is in none of these forms.
[[nodiscard]] std::optional<TDateTime> ReadKnownDateForms(const std::string& text);

}  // namespace zelsms::cli
