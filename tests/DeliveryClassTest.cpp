/*
 * Pins how a status byte and the age of a message turn into one of three delivery classes, and
 * what each class is called and whether it is final. A sweep over the whole byte range fixes the
 * class of every value at three ages, then a closer test walks the ten-minute edge of the one
 * status whose class changes with age.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "zelsms/DeliveryClass.h"

namespace zelsms {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr auto D = DeliveryClass::Delivered;
constexpr auto P = DeliveryClass::Pending;
constexpr auto F = DeliveryClass::Failed;

// Every byte: the members with their classes just after the send and long after it, and the
// values that name no member, which stay pending however old.
TEST(DeliveryClass, EveryStateHasItsClass) {
  struct Expected {
    DeliveryClass fresh, old;
  };
  std::map<int, Expected> members = {
      {0, {P, F}},  {1, {F, F}},  {2, {P, P}},  {3, {D, D}},  {4, {F, F}},  {6, {F, F}},  {8, {F, F}},
      {9, {F, F}},  {10, {F, F}}, {11, {F, F}}, {13, {F, F}}, {14, {F, F}}, {15, {P, P}}, {16, {F, F}},
      {17, {F, F}}, {18, {P, P}}, {19, {F, F}}, {20, {F, F}}, {21, {F, F}},
  };
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    const auto status = static_cast<TSmsStatus>(value);
    const auto it = members.find(value);
    // ToSmsStatus must accept exactly the numbers in the table, so 5, 7, 12 and 22 to 255 give no
    // value. A status added to the enum needs a row here.
    ASSERT_EQ(it != members.end(), ToSmsStatus(static_cast<std::uint8_t>(value)).has_value());
    const Expected expected = it != members.end() ? it->second : Expected{P, P};
    EXPECT_EQ(DeliveryClassOf(status, milliseconds(0)), expected.fresh);
    EXPECT_EQ(DeliveryClassOf(status, std::chrono::hours(72)), expected.old);
    // The largest age there is must still count as old; adding anything to it would overflow.
    EXPECT_EQ(DeliveryClassOf(status, milliseconds::max()), expected.old);
  }
}

TEST(DeliveryClass, NotFoundIsPendingForTheFirstTenMinutesOnly) {
  const struct {
    milliseconds age;
    // The edge belongs to the failed side: 599,999 ms is pending and 600,000 ms is failed. A
    // negative age, as from a clock set back, counts as fresh.
    DeliveryClass expected;
  } rows[] = {
      {milliseconds::min(), P}, {-minutes(5), P},         {milliseconds(0), P},  {minutes(10) - milliseconds(1), P},
      {minutes(10), F},         {minutes(10) + milliseconds(1), F}, {std::chrono::hours(1), F},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.age.count()) + " ms");
    EXPECT_EQ(DeliveryClassOf(TSmsStatus::NotFound, row.age), row.expected);
  }
  EXPECT_EQ(kNotFoundGrace, minutes(10));
}

TEST(DeliveryClass, NamesAndFinality) {
  const struct {
    DeliveryClass value;
    std::string_view name;
    bool final;
  } rows[] = {{D, "delivered", true}, {P, "pending", false}, {F, "failed", true}, {DeliveryClass{7}, "", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(NameOf(row.value), row.name);
    EXPECT_EQ(IsFinal(row.value), row.final);
  }
}

}  // namespace
}  // namespace zelsms
