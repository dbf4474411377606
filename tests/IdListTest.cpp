// Gateway id lists: joined as GetSmsDelivery takes them, and split back exactly.
#include <gtest/gtest.h>

#include "zelsms/ConvertError.h"
#include "zelsms/IdList.h"

namespace zelsms {
namespace {

// The empty list and the empty text stand for each other, so "" is accepted, while a lone comma is
// not.
TEST(IdList, JoinsAndSplitsBackExactly) {
  const struct {
    std::vector<std::int64_t> ids;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{700000001}, "700000001"},
      {{1, 2, 3}, "1,2,3"},
      {{0, 9223372036854775807}, "0,9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JoinZelIds(c.ids), c.text);
    EXPECT_EQ(SplitZelIds(c.text), c.ids);
  }
}

TEST(IdList, RefusesWhatIsNotAnIdList) {
  // Signs, spaces and empty places are refused. 9223372036854775808 is one more than a 64-bit
  // signed integer holds.
  for (const char* text : {",", "1,", ",1", "1,,2", "-1", "1, 2", "x", "9223372036854775808", "1;2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)SplitZelIds(text), ConvertError);
  }
  try {
    (void)SplitZelIds("12,ab");
    ADD_FAILURE();
  } catch (const ConvertError& error) {
    // The message names the faulty piece alone, not the whole list.
    EXPECT_STREQ(error.what(), "'ab' is not a gateway message id");
  }
}

}  // namespace
}  // namespace zelsms
