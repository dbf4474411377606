// Names and descriptions of the gateway's codes, one row per member.

#include "zelsms/Answers.h"

namespace zelsms {
namespace {

// The code is held as a plain byte instead of an enum member, so one row type and one lookup serve
// both TSmsReturn and TSmsStatus.
struct Row {
  std::uint8_t value;
  const char* name;
  const char* description;
};

// Rows are found by their value, not by their position, so a code's number must stand in its row.
// 0 has no row here and gives an empty view.
constexpr Row kReturns[] = {
    {1, "tsSuccessful", "the gateway accepted the message"},
    {2, "UnknownError", "the gateway failed for a reason it did not name"},
    {3, "InsufficientCredit", "the account's credit does not cover the message"},
    {4, "ForbiddenHours", "sending is not allowed at this hour"},
    {5, "Filtered", "the message was stopped by a content filter"},
    {6, "NoFilters", "no filter is set up for this sending"},
    {7, "PrivateNumberIsDisable", "the sender number is disabled"},
    {8, "ArgumentIsNullOrIncorrect", "a parameter is missing or not valid"},
    {9, "MessageBodyIsNullOrEmpty", "the message text is empty"},
    {10, "PrivateNumberIsIncorrect", "the sender number is not one of the account's"},
    {11, "ReceptionNumberIsIncorrect", "a recipient number is not valid"},
    {12, "SentTypeIsIncorrect", "the send type is not one the gateway knows"},
    {13, "Warning", "the message was accepted with a warning"},
    {14, "PanelIsBlocked", "the account's panel is blocked"},
    {15, "SiteUpdating", "the gateway is being updated; try again later"},
};

// The numbers have gaps (5, 7 and 12 have no row) and 8 stands after 11; neither matters, because
// the lookup compares values and never indexes. The same number means different things in the two
// tables: 4 is "InsufficientCredit" here but "ForbiddenHours" in kReturns, so each enum must keep
// to its own table.
constexpr Row kStates[] = {
    {0, "NotFound", "the gateway knows no message with this id"},
    {1, "DoNotSend", "the message was not sent"},
    {2, "InQueue", "the message waits in the gateway's queue"},
    {3, "Sent", "the message was sent"},
    {4, "InsufficientCredit", "the account's credit did not cover the message"},
    {6, "Block", "the message was blocked"},
    {9, "NotDeliverdSmsAdvertisingBlock", "not delivered: the recipient blocks advertising messages"},
    {10, "NotDeliverdBlackList", "not delivered: the recipient is on a black list"},
    {11, "NotDeliverdDelay", "not delivered in time"},
    {8, "NotDeliverdCanceled", "not delivered: the message was cancelled"},
    {13, "NotDeliverdNoViber", "not delivered: the recipient has no Viber"},
    {14, "NotDeliverdFiltering", "not delivered: stopped by filtering"},
    {15, "WaitingForRecheckInOprator", "waiting for the operator to check it again"},
    {16, "OpratorFault", "not delivered: the operator failed"},
    {17, "NotDeliveredBlocked", "not delivered: blocked"},
    {18, "SendedButStatusNotUpdated", "sent, but the operator has not reported delivery yet"},
    {19, "NotDeliveredDuplicate", "not delivered: a duplicate of an earlier message"},
    {20, "NotDeliveredBlockPanel", "not delivered: the account's panel is blocked"},
    {21, "NotDeliveredUnknownNumber", "not delivered: the recipient number does not exist"},
};

// The field of the row for `value`, or an empty view when no row has it. Every field is a
// literal, so a view that is not empty ends where a NUL follows.
template <std::size_t N>
std::string_view Lookup(const Row (&rows)[N], std::uint8_t value, const char* Row::*field) noexcept {
  // A linear scan needs no sorted table. If a value were ever entered twice, the first row would
  // win and the second would never be seen.
  for (const Row& row : rows) {
    // `field` points to a member of Row and selects the name or the description. The view is built
    // by measuring the text up to its NUL, so no field of a row may be null.
    if (row.value == value) return row.*field;
  }
  // A code with no row ends here, and OrNull later turns this empty view into a null pointer.
  return {};
}

// Handing out data() as a C string works only because Lookup's views cover whole literals; a view
// cut from the middle of a text would run on past its end. The literals live as long as the
// program, so the caller frees nothing.
const char* OrNull(std::string_view text) noexcept { return text.empty() ? nullptr : text.data(); }

}  // namespace

// For example, 5 gives "Filtered".
std::string_view NameOf(TSmsReturn code) noexcept {
  return Lookup(kReturns, static_cast<std::uint8_t>(code), &Row::name);
}

std::string_view NameOf(TSmsStatus status) noexcept {
  return Lookup(kStates, static_cast<std::uint8_t>(status), &Row::name);
}

std::string_view DescriptionOf(TSmsReturn code) noexcept {
  return Lookup(kReturns, static_cast<std::uint8_t>(code), &Row::description);
}

std::string_view DescriptionOf(TSmsStatus status) noexcept {
  return Lookup(kStates, static_cast<std::uint8_t>(status), &Row::description);
}

// These four return null for a code without a row, so a caller must test the pointer before
// printing it.
const char* Name(TSmsReturn code) noexcept { return OrNull(NameOf(code)); }
const char* Name(TSmsStatus status) noexcept { return OrNull(NameOf(status)); }
const char* Describe(TSmsReturn code) noexcept { return OrNull(DescriptionOf(code)); }
const char* Describe(TSmsStatus status) noexcept { return OrNull(DescriptionOf(status)); }

}  // namespace zelsms
