// Typed readings of the gateway's text answers: the result of a send, the received messages
// and the delivery states, and the names and descriptions of the gateway's codes.
//
// The operations of ZelSmsClass return the gateway's text unchanged; these functions turn
// such a text (UTF-8) into the vocabulary of Model.h and the two enumerations. The gateway's
// formats are not written down, so they read tolerantly:
//  - key names match in any case ("status", "Status", "STATUS"); where an object holds a key
//    more than once, in the same case or in others, the first in the answer's text counts
//    and the rest are ignored; unknown keys are ignored; a missing key leaves its field at
//    the record's default;
//  - a number where text is expected is taken as its decimal text, and a number's digits in
//    a string are taken as the number;
//  - a code that names no member is kept as its byte, for the caller to see.
// What cannot be read raises AnswerError: text that is not JSON (the gateway's
// "Invalid username or password", an empty answer, a cut-off document), JSON nested more than
// 64 levels deep (the gateway's answers nest two), a value of the wrong JSON type, a number
// outside its field's range. None of them depends on the C locale; only
// a ReceiveDate that is not ISO 8601 is read under the user's regional settings.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "zelsms/Enums.TSmsReturn.h"
#include "zelsms/Enums.TSmsStatus.h"
#include "zelsms/Export.h"
#include "zelsms/Model.h"

namespace zelsms {

// what() begins with the answer itself (at most its first 200 characters, "(empty answer)"
// for none), so that a person sees what the gateway said, then says what was expected and
// where the reading failed.
class ZELSMS_EXPORT AnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One delivery state as the gateway sent it: the byte, and the member it names if any
// (none for 5, 7, 12 and anything above 21).
struct DeliveryState {
  std::uint8_t value = 0;
  std::optional<TSmsStatus> status;
};

// A send's answer: a JSON object with Status (an integer 0-255), Id (string or number),
// WarningMessage (string or null) and ZelIds (an array of integers).
[[nodiscard]] ZELSMS_EXPORT ReturnSmsResult ParseSendResult(std::string_view answer);

// A receive answer: a JSON array of objects with Message, SenderNumber (integer or digit
// string), ReceiveNumber (string or number), Id (32-bit integer or digit string), ReceiveDate
// and IsRelayed (a Boolean, or "true"/"false" in any case). ReceiveDate is ISO 8601
// ("2015-09-09T10:15:00", optionally with a fraction, and with a "Z" or an offset that is
// dropped, the value being a local clock reading like sendOn), or failing that a date-time
// under the user's regional settings, as GetPanelExpireDate reads one.
[[nodiscard]] ZELSMS_EXPORT std::vector<GetReceiveSmsModel> ParseReceivedMessages(std::string_view answer);

// A delivery answer: a JSON array of integers 0-255, or the same integers comma separated,
// blanks around them allowed; in order, one per id asked for.
[[nodiscard]] ZELSMS_EXPORT std::vector<DeliveryState> ParseDeliveryStates(std::string_view answer);

// The member's own spelling ("tsSuccessful", "NotDeliverdCanceled"); empty for a value that
// names no member, so that the result can be assigned, compared and printed as it is.
[[nodiscard]] ZELSMS_EXPORT std::string_view NameOf(TSmsReturn code) noexcept;
[[nodiscard]] ZELSMS_EXPORT std::string_view NameOf(TSmsStatus status) noexcept;

// One line of English for people ("the account's credit does not cover the message"); empty
// for a value that names no member.
[[nodiscard]] ZELSMS_EXPORT std::string_view DescriptionOf(TSmsReturn code) noexcept;
[[nodiscard]] ZELSMS_EXPORT std::string_view DescriptionOf(TSmsStatus status) noexcept;

// The same texts, kept for programs built against the first release: they return nullptr for
// a value that names no member, which a std::string cannot take. New code calls NameOf and
// DescriptionOf above.
[[nodiscard]] ZELSMS_EXPORT const char* Name(TSmsReturn code) noexcept;
[[nodiscard]] ZELSMS_EXPORT const char* Name(TSmsStatus status) noexcept;
[[nodiscard]] ZELSMS_EXPORT const char* Describe(TSmsReturn code) noexcept;
[[nodiscard]] ZELSMS_EXPORT const char* Describe(TSmsStatus status) noexcept;

}  // namespace zelsms
