/*
 * Validates, decodes and repairs UTF-8 on top of one scanner, SequenceLength, whose sign tells
 * valid from invalid and whose size tells how far to move. As all three public functions step by
 * that result, they agree on where each sequence begins and ends, and each step moves at least one
 * byte, so the loops end.
 */
#include "Utf8.h"

#include "zelsms/Utf8Validation.h"

namespace zelsms::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `at`, or the length of its maximal invalid
// prefix as a negative number (at least one byte), following the Unicode table of
// well-formed byte sequences (no overlongs, no surrogates, nothing above U+10FFFF).
int SequenceLength(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte does the remaining checks: E0 and F0 shut out overlongs, ED the
    // surrogates from U+D800, F4 anything above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t next = at + static_cast<std::size_t>(i);
    if (next >= bytes.size()) return -i;
    const auto byte = static_cast<unsigned char>(bytes[next]);
    const bool fits = (i == 1) ? (byte >= low && byte <= high) : IsContinuation(byte);
    // The byte that does not fit is not counted, so it is read again as a possible start: E2 41
    // gives -1, and then 'A' is kept.
    if (!fits) return -i;
  }
  return length;
}

}  // namespace

}  // namespace zelsms::detail

namespace zelsms {

std::optional<std::size_t> FindInvalidUtf8(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const int length = detail::SequenceLength(text, at);
    // This is where the bad sequence starts, not the byte that broke it: 'A' followed by a cut-off
    // E2 82 gives 1.
    if (length < 0) return at;
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

}  // namespace zelsms

namespace zelsms::detail {

char32_t NextCodePoint(std::string_view bytes, std::size_t& at) noexcept {
  const int length = SequenceLength(bytes, at);
  if (length < 0) {
    at += static_cast<std::size_t>(-length);
    return U'\uFFFD';
  }
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i])); };
  // Indexed by sequence length; each mask keeps the payload bits of the lead byte. For E2 82 AC, c
  // goes 0x2, 0x82, 0x20AC.
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = byte(0) & kLeadMask[length];
  for (int i = 1; i < length; ++i) c = (c << 6) | (byte(static_cast<std::size_t>(i)) & 0x3F);
  at += static_cast<std::size_t>(length);
  return c;
}

std::string DecodeUtf8(std::string_view bytes) {
  std::string text;
  // A first guess only: a single invalid byte grows to the three bytes of U+FFFD.
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = SequenceLength(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(kReplacement);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

}  // namespace zelsms::detail
