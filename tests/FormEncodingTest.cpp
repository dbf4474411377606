/*
 * Checks FormEncode byte by byte against the form rules: letters, digits and "*-._" stay, a space
 * becomes "+", and other bytes become "%" with two upper-case hex digits. Unlike plain URL
 * encoding, "~" is escaped here and "*" is not.
 */
#include <gtest/gtest.h>

#include "zelsms/FormEncoding.h"

namespace zelsms {
namespace {

TEST(FormEncoding, WritesEachByteByTheFormRules) {
  const struct {
    const char* text;
    const char* encoded;
  } rows[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"&=+%", "%26%3D%2B%25"},
      {"~!'()/?#:", "%7E%21%27%28%29%2F%3F%23%3A"},
      {"\r\n\t", "%0D%0A%09"},
      {"تست", "%D8%AA%D8%B3%D8%AA"},
      {"2016-02-03T08:03:05.007Z", "2016-02-03T08%3A03%3A05.007Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormEncode(row.text), row.encoded);
  }
}

TEST(FormEncoding, EncodesEveryNonAsciiAndControlByteInUpperCaseHex) {
  std::string all;
  // Includes the zero byte, at which an encoder working on C strings would stop.
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  const std::string encoded = FormEncode(all);
  for (const char c : encoded) {
    // Holds for signed and unsigned char: a raw byte from 0x80 up fails one bound or the other.
    EXPECT_TRUE(c > 0x20 && c < 0x7F) << "non-printable byte " << int(c);
  }
  EXPECT_NE(encoded.find("%FF"), std::string::npos);
  EXPECT_EQ(encoded.find("%ff"), std::string::npos);
  EXPECT_NE(encoded.find("%00"), std::string::npos);
}

}  // namespace
}  // namespace zelsms
