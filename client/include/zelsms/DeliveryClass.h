// What a message's delivery state means to the one who sent it: delivered, still on its way,
// or failed for good. Batch tracking rolls its rows up by these classes; a program that asks
// GetSmsDelivery (and reads the answer with ParseDeliveryStates) can do the same.
//
// Every TSmsStatus member has its class, for these reasons:
//
//   value member                          class      why
//   3     Sent                            delivered  the operator reports the message delivered;
//                                                    the one state that says so
//   2     InQueue                         pending    the gateway holds it and has not sent it yet
//   15    WaitingForRecheckInOprator      pending    the operator will look at it again
//   18    SendedButStatusNotUpdated       pending    sent to the operator, whose report is still
//                                                    to come
//   0     NotFound                        pending    for the first 10 minutes after the send:
//                         then            failed     a message just taken may not be findable by
//                                                    its id yet; after that, one the gateway
//                                                    cannot find will not reach anyone
//   1     DoNotSend                       failed     the gateway decided not to send it
//   4     InsufficientCredit              failed     the account could not pay for it; it is not
//                                                    sent later by itself
//   6     Block                           failed     blocked; nothing unblocks this message
//   8     NotDeliverdCanceled             failed     cancelled
//   9     NotDeliverdSmsAdvertisingBlock  failed     the recipient refuses advertising
//   10    NotDeliverdBlackList            failed     the recipient is on a black list
//   11    NotDeliverdDelay                failed     not delivered in time: the operator has
//                                                    stopped trying
//   13    NotDeliverdNoViber              failed     the recipient has no Viber
//   14    NotDeliverdFiltering            failed     stopped by a filter
//   16    OpratorFault                    failed     the operator reports its own failure and does
//                                                    not try again
//   17    NotDeliveredBlocked             failed     blocked
//   19    NotDeliveredDuplicate           failed     a repeat of an earlier message, dropped
//   20    NotDeliveredBlockPanel          failed     the account's panel is blocked
//   21    NotDeliveredUnknownNumber       failed     the number does not exist
//   5, 7, 12, 22-255 (no member)          pending    a state this release does not know, most
//                                                    likely one the gateway added: calling it
//                                                    final would stop asking about a message
//                                                    that may still arrive; kept pending, it is
//                                                    asked about until the tracker gives up
//
// The failed states are final: waiting does not change them, only a new send could. Depends on
// no locale, allocates nothing, never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "zelsms/Enums.TSmsStatus.h"
#include "zelsms/Export.h"

namespace zelsms {

enum class DeliveryClass : std::uint8_t {
  Delivered,  // final: it reached the handset
  Pending,    // not final yet: ask again later
  Failed,     // final: it will not be delivered
};

// How long after the send NotFound still means "not findable yet" rather than "lost".
inline constexpr std::chrono::minutes kNotFoundGrace{10};

// The class of `status` when it is read `sinceSend` after the message was sent. A negative age
// (clocks that disagree) counts as just sent. `status` may hold a value that names no member,
// as ParseDeliveryStates keeps it: static_cast<TSmsStatus>(state.value).
[[nodiscard]] ZELSMS_EXPORT DeliveryClass DeliveryClassOf(TSmsStatus status,
                                                          std::chrono::milliseconds sinceSend) noexcept;

// True for Delivered and Failed, which no later answer changes.
[[nodiscard]] constexpr bool IsFinal(DeliveryClass deliveryClass) noexcept {
  return deliveryClass != DeliveryClass::Pending;
}

// "delivered", "pending" or "failed"; empty for a value that names no member.
[[nodiscard]] ZELSMS_EXPORT std::string_view NameOf(DeliveryClass deliveryClass) noexcept;

}  // namespace zelsms
