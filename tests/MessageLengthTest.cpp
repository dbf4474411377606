/*
 * Checks how MeasureMessage picks an encoding, counts units and splits a text into SMS parts. A
 * table of short texts covers the edges where a part fills up or a character moves to the next
 * one. A text of over a gibibyte, built from repeated mappings of one small block, then checks
 * that the unit count stops at the largest int while the number of parts stays right.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "zelsms/MessageLength.h"

namespace zelsms {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kPersianLetter = "س";       // U+0633
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::string kEuro = "€";                  // in the extension table: two septets

TEST(MessageLength, CountsPartsAtEveryBoundary) {
  const auto G = MessageEncoding::Gsm7;
  const auto U = MessageEncoding::Ucs2;
  const struct {
    const char* name;
    std::string text;
    MessageEncoding encoding;
    // A single part holds 160 septets or 70 UTF-16 units; in a longer message each part gives up
    // room for the header that joins them and holds 153 or 67. unitsLeft is the room in the last
    // part: 161 septets fill 153 and put 8 in the second, leaving 145.
    int units, segments, unitsPerSegment, unitsLeft;
  } rows[] = {
      {"empty", "", G, 0, 0, 160, 160},
      {"one letter", "a", G, 1, 1, 160, 159},
      {"160 septets", Repeat("a", 160), G, 160, 1, 160, 0},
      {"161 septets", Repeat("a", 161), G, 161, 2, 153, 145},
      {"153 x 2", Repeat("a", 306), G, 306, 2, 153, 0},
      {"153 x 2 + 1", Repeat("a", 307), G, 307, 3, 153, 152},
      {"escape filling 159-160", Repeat("a", 158) + kEuro, G, 160, 1, 160, 0},
      {"escape at 160 makes two parts", Repeat("a", 159) + kEuro, G, 161, 2, 153, 145},
      {"escape at 153 moves to part two", Repeat("a", 152) + kEuro + Repeat("a", 152), G, 306, 3, 153, 152},
      {"every extension character", "|^{}[]~\\\f" + kEuro, G, 20, 1, 160, 140},
      {"GSM letters beyond ASCII", "@£$¥èéùìòÇØøÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ¤¡ÄÖÑÜ§¿äöñüà", G, 42, 1, 160, 118},
      {"line breaks are one septet", "a\nb\r\nc", G, 6, 1, 160, 154},
      {"a grave accent is not GSM", "`", U, 1, 1, 70, 69},
      {"lower-case c cedilla is not GSM", "ç", U, 1, 1, 70, 69},
      {"a tab is not GSM", "a\tb", U, 3, 1, 70, 67},
      {"70 Persian letters", Repeat(kPersianLetter, 70), U, 70, 1, 70, 0},
      {"71 Persian letters", Repeat(kPersianLetter, 71), U, 71, 2, 67, 63},
      {"134 Persian letters", Repeat(kPersianLetter, 134), U, 134, 2, 67, 0},
      {"135 Persian letters", Repeat(kPersianLetter, 135), U, 135, 3, 67, 66},
      {"emoji is two units", kEmoji, U, 2, 1, 70, 68},
      {"emoji straddling 67 moves to part two", Repeat(kPersianLetter, 66) + kEmoji + Repeat(kPersianLetter, 66),
       U, 134, 3, 67, 66},
      {"ZWNJ inside a word", "می\u200Cخواهم", U, 8, 1, 70, 62},
      {"Persian digits", "۱۲۳۴", U, 4, 1, 70, 66},
      {"one Persian letter makes all UCS-2", Repeat("a", 100) + kPersianLetter, U, 101, 2, 67, 33},
      {"invalid UTF-8 counts as U+FFFD", "ab\xFF", U, 3, 1, 70, 67},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MessageLength length = MeasureMessage(row.text);
    EXPECT_EQ(length.encoding, row.encoding);
    // Dividing the units by the part size is not enough. With 152 letters, a euro and 152 letters,
    // the euro's pair does not fit in septet 153 and moves on: the parts hold 152, 153 and 1, so
    // 306 units need three parts and not two.
    EXPECT_EQ(length.units, row.units);
    EXPECT_EQ(length.segments, row.segments);
    EXPECT_EQ(length.unitsPerSegment, row.unitsPerSegment);
    EXPECT_EQ(length.unitsLeft, row.unitsLeft);
  }
}

// One mebibyte of '{' (an extension character: two septets for one byte) mapped again and
// again into one range of addresses: a text of a gibibyte that costs one mebibyte of memory.
class RepeatedBraces {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  // Adds one chunk after dividing, so a part-filled last chunk is covered: 2^30 + 500 bytes give
  // 1025 chunks.
  explicit RepeatedBraces(std::size_t size) : _size(size), _mapped((size / kChunk + 1) * kChunk) {
    _fd = memfd_create("braces", MFD_CLOEXEC);
    // Each early return leaves _data at MAP_FAILED, which Mapped reports; the destructor still
    // closes the descriptor if there is one.
    if (_fd < 0 || ftruncate(_fd, static_cast<off_t>(kChunk)) != 0) return;
    // Must be shared, so that the braces land in the memory file and not in a private copy.
    void* fill = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
    if (fill == MAP_FAILED) return;
    std::memset(fill, '{', kChunk);
    munmap(fill, kChunk);
    // Reserves the whole range first, without memory behind it. The fixed mappings below may then
    // replace it piece by piece without overwriting another mapping of the process.
    _data = mmap(nullptr, _mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (_data == MAP_FAILED) return;
    for (std::size_t at = 0; at < _mapped; at += kChunk) {
      // The file offset is 0 each time, so every chunk shows the same bytes.
      if (mmap(static_cast<char*>(_data) + at, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, _fd, 0) == MAP_FAILED) {
        munmap(_data, _mapped);
        // Keeps the destructor from unmapping the range a second time.
        _data = MAP_FAILED;
        return;
      }
    }
  }
  // A copy would unmap the range and close the descriptor twice.
  RepeatedBraces(const RepeatedBraces&) = delete;
  RepeatedBraces& operator=(const RepeatedBraces&) = delete;
  ~RepeatedBraces() {
    if (_data != MAP_FAILED) munmap(_data, _mapped);
    if (_fd >= 0) close(_fd);
  }
  [[nodiscard]] bool Mapped() const { return _data != MAP_FAILED; }
  // Usable only after Mapped has returned true and while this object lives, since the view points
  // into its mapping.
  [[nodiscard]] std::string_view Text() const { return {static_cast<const char*>(_data), _size}; }

 private:
  std::size_t _size;
  std::size_t _mapped;
  int _fd = -1;
  // mmap reports failure with MAP_FAILED and not with null, so that value also stands for "no
  // mapping yet".
  void* _data = MAP_FAILED;
};

// More septets than an int holds: the count stops at the largest int, the parts stay exact.
TEST(MessageLength, ATextOfMoreUnitsThanAnIntSaturates) {
  constexpr std::size_t kCharacters = (std::size_t{1} << 30) + 500;  // 2^31 + 1000 septets
  const RepeatedBraces text(kCharacters);
  // How much address space a process may use depends on the machine, so a failed mapping says
  // nothing about the counting.
  if (!text.Mapped()) GTEST_SKIP() << "a gibibyte of address space could not be mapped here";
  const MessageLength m = MeasureMessage(text.Text());
  EXPECT_EQ(m.encoding, MessageEncoding::Gsm7);
  EXPECT_EQ(m.units, INT_MAX);
  // 76 braces to a part of 153 septets, since an escape pair is never split.
  EXPECT_EQ(m.segments, 14'128'189);
  EXPECT_EQ(m.unitsPerSegment, 153);
  // 14,128,188 full parts take 1,073,742,288 braces; the remaining 36 use 72 of the last 153
  // septets.
  EXPECT_EQ(m.unitsLeft, 81);
}

TEST(MessageLength, NamesTheEncodings) {
  EXPECT_STREQ(Name(MessageEncoding::Gsm7), "GSM-7");
  EXPECT_STREQ(Name(MessageEncoding::Ucs2), "UCS-2");
}

}  // namespace
}  // namespace zelsms
