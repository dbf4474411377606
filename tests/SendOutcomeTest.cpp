/*
 * Walks all 256 byte values through SendOutcomeOf and StopsFurtherSends, compares the answers with
 * a table written out by hand, and then checks the texts NameOf gives.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelsms/SendOutcome.h"

namespace zelsms {
namespace {

constexpr auto S = SendOutcome::Sent;
constexpr auto D = SendOutcome::Deferred;
constexpr auto R = SendOutcome::Refused;

// Every byte: the members with their outcomes, and the values that name no member, refused.
TEST(SendOutcome, EveryResultCodeHasItsOutcome) {
  struct Expected {
    SendOutcome outcome;
    // True for code 3 alone: code 4 is deferred as well, yet does not stop further sends.
    bool stops;
  };
  const std::map<int, Expected> members = {
      {1, {S, false}},  {2, {R, false}},  {3, {D, true}},   {4, {D, false}},  {5, {R, false}},
      {6, {R, false}},  {7, {R, false}},  {8, {R, false}},  {9, {R, false}},  {10, {R, false}},
      {11, {R, false}}, {12, {R, false}}, {13, {R, false}}, {14, {R, false}}, {15, {D, false}},
  };
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    const auto code = static_cast<TSmsReturn>(value);
    const auto it = members.find(value);
    // Ties the table to ToSmsReturn: a member known to only one of them ends the test at that
    // value.
    ASSERT_EQ(it != members.end(), ToSmsReturn(static_cast<std::uint8_t>(value)).has_value());
    const Expected expected = it != members.end() ? it->second : Expected{R, false};
    EXPECT_EQ(SendOutcomeOf(code), expected.outcome);
    EXPECT_EQ(StopsFurtherSends(code), expected.stops);
  }
}

TEST(SendOutcome, Names) {
  const struct {
    SendOutcome value;
    std::string_view name;
  } rows[] = {{S, "sent"}, {D, "deferred"}, {R, "refused"}, {SendOutcome{9}, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(NameOf(row.value), row.name);
  }
}

}  // namespace
}  // namespace zelsms
