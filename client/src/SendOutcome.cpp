/*
 * Maps a gateway return code to what a sender should make of it: the outcome, and whether further
 * sends are pointless for now. Both lookups go through RowOf, so they always agree on the row.
 */
#include "zelsms/SendOutcome.h"

namespace zelsms {
namespace {

// The two answers are independent: InsufficientCredit and ForbiddenHours are both Deferred, but
// only the first stops further sends.
struct Row {
  TSmsReturn code;
  SendOutcome outcome;
  bool stopsFurtherSends;
};

// One row per member; the header gives the reasons. A code with no row is refused.
constexpr Row kOutcomes[] = {
    {TSmsReturn::tsSuccessful, SendOutcome::Sent, false},
    {TSmsReturn::UnknownError, SendOutcome::Refused, false},
    {TSmsReturn::InsufficientCredit, SendOutcome::Deferred, true},
    {TSmsReturn::ForbiddenHours, SendOutcome::Deferred, false},
    {TSmsReturn::Filtered, SendOutcome::Refused, false},
    {TSmsReturn::NoFilters, SendOutcome::Refused, false},
    {TSmsReturn::PrivateNumberIsDisable, SendOutcome::Refused, false},
    {TSmsReturn::ArgumentIsNullOrIncorrect, SendOutcome::Refused, false},
    {TSmsReturn::MessageBodyIsNullOrEmpty, SendOutcome::Refused, false},
    {TSmsReturn::PrivateNumberIsIncorrect, SendOutcome::Refused, false},
    {TSmsReturn::ReceptionNumberIsIncorrect, SendOutcome::Refused, false},
    {TSmsReturn::SentTypeIsIncorrect, SendOutcome::Refused, false},
    {TSmsReturn::Warning, SendOutcome::Refused, false},
    {TSmsReturn::PanelIsBlocked, SendOutcome::Refused, false},
    {TSmsReturn::SiteUpdating, SendOutcome::Deferred, false},
};

// The code in this row is a filler that RowOf never compares; only the other two fields are read.
constexpr Row kUnknown{TSmsReturn{}, SendOutcome::Refused, false};

// The reference stays valid, as both the table and the fallback row have static storage.
const Row& RowOf(TSmsReturn code) noexcept {
  for (const Row& row : kOutcomes) {
    if (row.code == code) return row;
  }
  return kUnknown;
}

}  // namespace

SendOutcome SendOutcomeOf(TSmsReturn code) noexcept { return RowOf(code).outcome; }

bool StopsFurtherSends(TSmsReturn code) noexcept { return RowOf(code).stopsFurtherSends; }

std::string_view NameOf(SendOutcome outcome) noexcept {
  switch (outcome) {
    case SendOutcome::Sent: return "sent";
    case SendOutcome::Deferred: return "deferred";
    case SendOutcome::Refused: return "refused";
  }
  // Reached only by a value outside the enumerators; the result is then an empty view.
  return {};
}

}  // namespace zelsms
