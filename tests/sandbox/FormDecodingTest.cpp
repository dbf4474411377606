/*
 * Checks that the sandbox's form parser takes apart literal bodies and undoes the client's
 * FormEncode, and that its date reader accepts one exact layout.
 */
#include <gtest/gtest.h>

#include "FormDecoding.h"
#include "Gateway.h"
#include "zelsms/FormEncoding.h"

namespace zelsms::sandbox {
namespace {

TEST(FormDecoding, SplitsAndDecodesPairs) {
  const struct {
    const char* text;
    FormPairs pairs;
  } rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=&b", {{"a", ""}, {"b", ""}}},
      {"a=x+y%2Bz%26%3D", {{"a", "x y+z&="}}},
      {"m=%D8%AA%D8%B3%D8%AA", {{"m", "تست"}}},
      {"k%20ey=v=w", {{"k ey", "v=w"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"bad=%G1%4", {{"bad", "%G1%4"}}},
      {"low=%e2%82%ac", {{"low", "€"}}},
  };
  // An empty piece between ampersands gives no pair, the first = alone splits name from value, and
  // a % without two hex digits stays as text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(DecodeForm(row.text), row.pairs);
  }
  // Of two equal names the first wins, and names are matched with case.
  EXPECT_EQ(Find(DecodeForm("a=1&a=2"), "a"), "1");
  EXPECT_FALSE(Find(DecodeForm("a=1"), "A"));
}

TEST(FormDecoding, UndoesTheClientsEncodingOfEveryByte) {
  std::string all;
  // The & and = among these bytes would split the value if FormEncode left them bare.
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const FormPairs pairs = DecodeForm("message=" + FormEncode(all) + "&next=" + FormEncode("a b&c"));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, all);
  EXPECT_EQ(pairs[1].second, "a b&c");
}

TEST(WireDates, ReadOnlyTheFixedFormat) {
  EXPECT_EQ(ParseWireDateTime("2016-02-03T08:03:05.007Z"), EncodeDateTime(2016, 2, 3, 8, 3, 5, 7));
  for (const char* bad : {"", "2016-02-03T08:03:05Z", "2016-02-03 08:03:05.007Z", "2016-02-30T08:03:05.007Z",
                          "2016-02-03T24:00:00.000Z", "2016-2-03T08:03:05.007Z", "2016-02-03T08:03:05.007",
                          "+016-02-03T08:03:05.007Z"}) {
    EXPECT_FALSE(ParseWireDateTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelsms::sandbox
