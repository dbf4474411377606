#include <gtest/gtest.h>

#include "Utf8.h"

namespace zelsms::detail {
namespace {

TEST(Utf8, ValidTextPassesUnchanged) {
  for (const std::string& text : {std::string(), std::string("plain"), std::string("سلام دنیا"),
                                 std::string("\xEF\xBB\xBFwith BOM"), std::string("\xF0\x9F\x98\x80"),
                                 std::string("nul\0inside", 10), std::string("\xF4\x8F\xBF\xBF")}) {
    EXPECT_EQ(DecodeUtf8(text), text);
  }
}

TEST(Utf8, EachMaximalInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string text;
  } rows[] = {
      {"\xFF", r},
      {"a\x80" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                 // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},         // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"\xE2\x82", r},                     // truncated at the end
      {"\xE2\x82" "A", r + "A"},           // truncated before ASCII
      {"\xF0\x9F\x98", r},
      {"\xD8\xAA\xD8", "\xD8\xAA" + r},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.bytes));
    EXPECT_EQ(DecodeUtf8(row.bytes), row.text);
  }
}

}  // namespace
}  // namespace zelsms::detail
