// libFuzzer target: decoding a response always gives valid UTF-8, leaves valid input as it is,
// and is idempotent. Validity is judged here by a second, independent reading.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Utf8.h"

namespace {

// Reads code points by their bit patterns and checks each against the Unicode ranges.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) { cp = lead; }
    else if ((lead >> 5) == 0x6) { extra = 1; cp = lead & 0x1F; }
    else if ((lead >> 4) == 0xE) { extra = 2; cp = lead & 0x0F; }
    else if ((lead >> 3) == 0x1E) { extra = 3; cp = lead & 0x07; }
    else return false;
    if (extra > 0 && i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte >> 6) != 0x2) return false;
      cp = (cp << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = zelsms::detail::DecodeUtf8(bytes);
  if (!IsValidUtf8(text)) std::abort();
  if (IsValidUtf8(bytes) && text != bytes) std::abort();
  if (zelsms::detail::DecodeUtf8(text) != text) std::abort();
  return 0;
}
