// The seam between the engine and the gateway: a Sender makes one exchange for a row and
// hands back what came of it, raw; the engine alone says what that proves (Classify). Tests
// put a sender of their own here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <zelsms/TransportFailure.h>

#include "zelsms/batch/BatchFile.h"
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

// One exchange as it ended: the answer's text, or (when that is empty) why the transport
// failed; or, with `notSent`, why no request was made at all.
struct Exchange {
  std::string answer;
  TransportFailure failure;
  std::string notSent;
};

// Whose sends they are: the gateway's address and the user name (never the password). Runs
// that send for one account share its rate where their journal can (a database); an empty
// gateway: the run keeps its rate to itself.
struct Account {
  std::string gateway;
  std::string user;
};

class Sender {
 public:
  virtual ~Sender() = default;
  [[nodiscard]] virtual Account Whose() const { return {}; }
  // Sends `row` under the gateway ids `yourMessageIds`. Called from up to Plan::parallel
  // workers at once, each passing its own `worker` (0 to parallel - 1); must not throw for
  // what the gateway or the network did.
  [[nodiscard]] virtual Exchange Send(const Row& row, const std::string& yourMessageIds, std::size_t worker) = 0;
};

// What an exchange proves about a row of `recipients` recipients: sent only for a readable
// tsSuccessful answer with a gateway id for every recipient; deferred for a status that says
// "not now" (SendOutcomeOf: InsufficientCredit, ForbiddenHours, SiteUpdating); refused for
// another status (kept, whether or not it names a code); failed when nothing reached the gateway; unknown
// when it may have the message; pending when the gateway refused the account (AccountRefused).
[[nodiscard]] RowOutcome Classify(const Exchange& exchange, std::size_t recipients);

// The gateway's answer to a wrong user name or password, which it gives to every operation
// in place of its result: the send was refused before any message was taken, and every
// other send of the account is refused the same way.
inline constexpr std::string_view kAccountRefusedAnswer = "Invalid username or password";
// Whether `answer` is that refusal: its words alone, in any case, with blanks or line ends
// around them, a byte-order mark before them or JSON's quotes about them, as servers frame
// a text. Taken for anything else, each row it answered would be left unknown and never
// sent again, and the run would go on asking with the same account.
[[nodiscard]] bool IsAccountRefusal(std::string_view answer);
[[nodiscard]] bool AccountRefused(const Exchange& exchange);
// Why rows are left pending after it, as the journal keeps it.
inline constexpr std::string_view kAccountRefusedReason = "not sent: the gateway refused the user name or password";

}  // namespace zelsms::batch
