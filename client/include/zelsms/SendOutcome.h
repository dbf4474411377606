// What a send's result code means for a program that sends many: the message was sent, the
// gateway said "not now" (send it again later), or it refused it in a way that waiting does
// not change. Batch sending journals each row by it; a program that reads a send with
// ParseSendResult can do the same.
//
// Every TSmsReturn member has its outcome, for these reasons:
//
//   value member                      outcome   why
//   1     tsSuccessful                sent      the gateway took the message
//   3     InsufficientCredit          deferred  the gateway took nothing; once the account is
//                                               topped up the same send succeeds. Also stops
//                                               further sends: every one would be refused the
//                                               same way, at the cost of a request each
//   4     ForbiddenHours              deferred  the gateway took nothing; the same send succeeds
//                                               once the hour allows it
//   15    SiteUpdating                deferred  the gateway took nothing; the same send succeeds
//                                               once the update is over
//   2     UnknownError                refused   the gateway named no reason, so nothing says
//                                               waiting mends it; sent again on every run, it
//                                               would cost a request each time: a person looks
//   5     Filtered                    refused   the content filter stops the same text again
//   6     NoFilters                   refused   the account's set-up; a person must change it
//   7     PrivateNumberIsDisable      refused   the sender number is disabled until its holder
//                                               acts
//   8     ArgumentIsNullOrIncorrect   refused   the same request is as wrong later
//   9     MessageBodyIsNullOrEmpty    refused   the same text is as empty later
//   10    PrivateNumberIsIncorrect    refused   the sender number is not the account's
//   11    ReceptionNumberIsIncorrect  refused   the recipient's number is not valid
//   12    SentTypeIsIncorrect         refused   the send type is not valid
//   13    Warning                     refused   not tsSuccessful, so nothing says the gateway
//                                               took the message, and it may have: sending it
//                                               again could deliver it twice, so it is left for
//                                               a person to read the warning
//   14    PanelIsBlocked              refused   the panel is blocked until an administrator acts
//   0, 16-255 (no member)             refused   a code this release does not know: sending
//                                               again could repeat a message the gateway took
//
// Depends on no locale, allocates nothing, never throws.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelsms/Enums.TSmsReturn.h"
#include "zelsms/Export.h"

namespace zelsms {

enum class SendOutcome : std::uint8_t {
  Sent,      // the gateway took the message
  Deferred,  // the gateway took nothing and said "not now": send it again later
  Refused,   // the gateway did not take it, and waiting will not change its answer
};

// The outcome of a send answered `code`, which may hold a value that names no member.
[[nodiscard]] ZELSMS_EXPORT SendOutcome SendOutcomeOf(TSmsReturn code) noexcept;

// True when no further send should be started after this answer, since each would be
// answered the same: InsufficientCredit alone. The other deferred codes may be tried again
// later in the same run.
[[nodiscard]] ZELSMS_EXPORT bool StopsFurtherSends(TSmsReturn code) noexcept;

// "sent", "deferred" or "refused"; empty for a value that names no member.
[[nodiscard]] ZELSMS_EXPORT std::string_view NameOf(SendOutcome outcome) noexcept;

}  // namespace zelsms
