/*
 * Fixes the numeric values of the enums and the conversions from a byte to them, so that
 * renumbering a checked member fails at compile time or here. It also checks what a newly made
 * record holds.
 */
#include <gtest/gtest.h>

#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/Enums.TSmsReturn.h"
#include "zelsms/Enums.TSmsStatus.h"
#include "zelsms/Model.h"

namespace zelsms {
namespace {

static_assert(sizeof(TSendMethod) == 1 && sizeof(TSmsReturn) == 1 && sizeof(TSmsStatus) == 1);
static_assert(static_cast<int>(TSendMethod::Get) == 0 && static_cast<int>(TSendMethod::Post) == 1);
// The two enums number the same name differently, 3 here and 4 in TSmsStatus, so a value of one
// must not be cast to the other.
static_assert(static_cast<int>(TSmsReturn::InsufficientCredit) == 3);
static_assert(static_cast<int>(TSmsStatus::InsufficientCredit) == 4);

TEST(Vocabulary, ByteToSmsReturnNamesOnlyMembers) {
  EXPECT_FALSE(ToSmsReturn(0));
  EXPECT_EQ(ToSmsReturn(1), TSmsReturn::tsSuccessful);
  EXPECT_EQ(ToSmsReturn(8), TSmsReturn::ArgumentIsNullOrIncorrect);
  EXPECT_EQ(ToSmsReturn(15), TSmsReturn::SiteUpdating);
  EXPECT_FALSE(ToSmsReturn(16));
  EXPECT_FALSE(ToSmsReturn(255));
}

TEST(Vocabulary, ByteToSmsStatusNamesOnlyMembers) {
  for (int value = 0; value < 256; ++value) {
    // Of 0 to 21, three values name no member, which leaves 19 that convert.
    const bool gap = value == 5 || value == 7 || value == 12 || value > 21;
    EXPECT_EQ(ToSmsStatus(static_cast<std::uint8_t>(value)).has_value(), !gap) << value;
  }
  EXPECT_EQ(ToSmsStatus(0), TSmsStatus::NotFound);
  EXPECT_EQ(ToSmsStatus(8), TSmsStatus::NotDeliverdCanceled);
  EXPECT_EQ(ToSmsStatus(13), TSmsStatus::NotDeliverdNoViber);
  EXPECT_EQ(ToSmsStatus(21), TSmsStatus::NotDeliveredUnknownNumber);
}

TEST(Vocabulary, NewRecordsAreEmpty) {
  // A const object without an initializer compiles only while the record's members all have
  // defaults of their own.
  const ReturnSmsResult result;
  EXPECT_EQ(static_cast<int>(result.Status), 0);
  // Status 0 is no member of TSmsReturn, so an unfilled result cannot pass for tsSuccessful, which
  // is 1.
  EXPECT_FALSE(ToSmsReturn(static_cast<std::uint8_t>(result.Status)));
  EXPECT_TRUE(result.Id.empty() && result.WarningMessage.empty() && result.ZelIds.empty());

  const GetReceiveSmsModel received;
  EXPECT_TRUE(received.Message.empty() && received.ReceiveNumber.empty());
  EXPECT_EQ(received.SenderNumber, 0);
  EXPECT_EQ(received.Id, 0);
  EXPECT_EQ(received.ReceiveDate, 0.0);
  EXPECT_FALSE(received.IsRelayed);
}

}  // namespace
}  // namespace zelsms
