/*
 * Fixes which texts StrToInt accepts: leading spaces, at most one sign, then decimal digits, or
 * hex digits after "$", "x" or "0x". The whole text has to fit that form, and a refusal throws
 * ConvertError.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zelsms/ConvertError.h"
#include "zelsms/IntegerText.h"

namespace zelsms {
namespace {

TEST(IntegerText, ConvertsWhatTheRulesAccept) {
  const struct {
    const char* text;
    // Decimal must fit the signed range, but hex may fill all 32 bits and is then read as signed:
    // 2147483648 is refused while $80000000 is the minimum. A minus negates with wrap-around, so
    // -$FFFFFFFF gives 1 and -$80000000 stays the minimum.
    std::int32_t value;
  } rows[] = {
      {"1500", 1500},
      {"0", 0},
      {"007", 7},
      {"   42", 42},
      {"+5", 5},
      {"-5", -5},
      {"  -0", 0},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"$FF", 255},
      {"$ff", 255},
      {"x1A", 26},
      {"X1a", 26},
      {"0x10", 16},
      {"0X10", 16},
      {"$7FFFFFFF", std::numeric_limits<std::int32_t>::max()},
      {"$80000000", std::numeric_limits<std::int32_t>::min()},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"-$80000000", std::numeric_limits<std::int32_t>::min()},
      {"$000000000001", 1},
      {" -0x10", -16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::int32_t value = 12345678;  // a parser that forgets to write must not pass
    ASSERT_NO_THROW(value = StrToInt(row.text));
    EXPECT_EQ(value, row.value);
  }
}

TEST(IntegerText, RejectsEverythingElseWithTheWholeTextInTheMessage) {
  // Spaces pass only in front, and a tab not even there. $100000000 needs 33 bits. Digits of other
  // scripts are not digits here.
  const char* rows[] = {
      "",         " ",          "abc",         "1500 ",      "1500\n",     "1500\r\n",
      "\t5",      "1 5",        "+-5",         "--5",        "+",          "-",
      "2147483648", "-2147483649", "99999999999", "$",        "0x",         "x",
      "$100000000", "$FFFFFFFFF", "$G1",       "0x1G",       "1.5",        "1e3",
      "\xD9\xA1", "٥",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    try {
      (void)StrToInt(text);
      ADD_FAILURE() << "converted";
    } catch (const ConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace zelsms
