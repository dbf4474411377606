/*
 * Pins down how bytes that may not be UTF-8 are handled: DecodeUtf8 replaces what is invalid and
 * keeps the rest, while FindInvalidUtf8 reports where the first fault starts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "Utf8.h"
#include "zelsms/Utf8Validation.h"

namespace zelsms::detail {
namespace {

TEST(Utf8, ValidTextPassesUnchanged) {
  // The explicit length 10 (3 + 1 + 6) carries the text past its nul byte, where a plain literal
  // would end. The last entry is U+10FFFF, the highest code point.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("سلام دنیا"),
                                 std::string("\xEF\xBB\xBFwith BOM"), std::string("\xF0\x9F\x98\x80"),
                                 std::string("nul\0inside", 10), std::string("\xF4\x8F\xBF\xBF")}) {
    EXPECT_EQ(DecodeUtf8(text), text);
  }
}

TEST(Utf8, EachMaximalInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split in two because a hex escape takes in every hex digit after it, and b
  // and A are hex digits.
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

TEST(Utf8, FindsTheFirstInvalidByte) {
  const struct {
    std::string text;
    // Counted in bytes, to the start of the bad sequence: two Arabic letters of two bytes each put
    // the lone \xD8 at 4.
    std::optional<std::size_t> offset;
  } rows[] = {
      {"", std::nullopt},
      {"سلام dünya \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", 2},
      {"\xC0\xAF", 0},             // overlong "/"
      {"ok\xED\xA0\x80", 2},      // a surrogate
      {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
      {"سل\xD8", 4},               // cut short at the end
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FindInvalidUtf8(row.text), row.offset);
  }
}

}  // namespace
}  // namespace zelsms::detail
