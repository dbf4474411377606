#include "zelsms/MessageLength.h"

#include <cstdint>
#include <limits>

#include "Utf8.h"

namespace zelsms {
namespace {

// The GSM 03.38 default alphabet outside ASCII, and the ASCII characters it lacks.
bool InGsmBasic(char32_t c) {
  if (c >= 0x20 && c < 0x7F) {
    // ASCII's printable range, less the extension characters and the grave accent.
    switch (c) {
      case '[': case '\\': case ']': case '^': case '`': case '{': case '|': case '}': case '~':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '\n': case '\r':
    case 0xA3: case 0xA5: case 0xE8: case 0xE9: case 0xF9: case 0xEC: case 0xF2: case 0xC7:  // £¥èéùìòÇ
    case 0xD8: case 0xF8: case 0xC5: case 0xE5:                                              // ØøÅå
    case 0x394: case 0x3A6: case 0x393: case 0x39B: case 0x3A9: case 0x3A0: case 0x3A8:      // ΔΦΓΛΩΠΨ
    case 0x3A3: case 0x398: case 0x39E:                                                      // ΣΘΞ
    case 0xC6: case 0xE6: case 0xDF: case 0xC9: case 0xA4: case 0xA1:                        // ÆæßÉ¤¡
    case 0xC4: case 0xD6: case 0xD1: case 0xDC: case 0xA7: case 0xBF:                        // ÄÖÑÜ§¿
    case 0xE4: case 0xF6: case 0xF1: case 0xFC: case 0xE0:                                   // äöñüà
      return true;
    default:
      return false;
  }
}

// The extension table: sent as escape and character, two septets.
bool InGsmExtension(char32_t c) {
  switch (c) {
    case 0x0C: case '^': case '{': case '}': case '\\': case '[': case '~': case ']': case '|': case 0x20AC:
      return true;
    default:
      return false;
  }
}

// Fills parts of `perPart` units with characters of 1 or 2 units, never splitting a pair.
// Counts in 64 bits: a text of 2 GiB holds more units than an int.
class Packer {
 public:
  explicit Packer(int perPart) : _perPart(perPart) {}
  void Add(int cost) {
    if (_parts == 0 || _used + cost > _perPart) {
      ++_parts;
      _used = 0;
    }
    _used += cost;
  }
  [[nodiscard]] std::int64_t Parts() const { return _parts; }
  [[nodiscard]] int Left() const { return _perPart - _used; }

 private:
  int _perPart;
  std::int64_t _parts = 0;
  int _used = 0;
};

// Both encodings are counted in the one pass: which applies is known only at the end.
struct Count {
  std::int64_t units = 0;
  Packer parts;
};

// MessageLength's fields are ints; a count past them is told as the most they hold.
int Saturated(std::int64_t count) {
  return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(count);
}

MessageLength Result(MessageEncoding encoding, const Count& count, int single, int multi) {
  MessageLength length;
  length.encoding = encoding;
  length.units = Saturated(count.units);
  if (count.units <= single) {
    length.segments = count.units == 0 ? 0 : 1;
    length.unitsPerSegment = single;
    length.unitsLeft = single - static_cast<int>(count.units);
  } else {
    length.segments = Saturated(count.parts.Parts());
    length.unitsPerSegment = multi;
    length.unitsLeft = count.parts.Left();
  }
  return length;
}

}  // namespace

MessageLength MeasureMessage(std::string_view utf8) noexcept {
  Count gsm{0, Packer(153)};
  Count ucs{0, Packer(67)};
  bool allGsm = true;
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t c = detail::NextCodePoint(utf8, at);
    if (allGsm) {
      const int septets = InGsmBasic(c) ? 1 : InGsmExtension(c) ? 2 : 0;
      if (septets == 0) {
        allGsm = false;
      } else {
        gsm.units += septets;
        gsm.parts.Add(septets);
      }
    }
    const int codeUnits = c > 0xFFFF ? 2 : 1;
    ucs.units += codeUnits;
    ucs.parts.Add(codeUnits);
  }
  return allGsm ? Result(MessageEncoding::Gsm7, gsm, 160, 153) : Result(MessageEncoding::Ucs2, ucs, 70, 67);
}

const char* Name(MessageEncoding encoding) noexcept {
  return encoding == MessageEncoding::Gsm7 ? "GSM-7" : "UCS-2";
}

}  // namespace zelsms
