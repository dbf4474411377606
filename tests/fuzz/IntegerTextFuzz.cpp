// libFuzzer target: the integer conversion either gives a value or raises the one error with
// the whole text in its message; plain decimal text agrees with the C library's reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelsms/ConvertError.h"
#include "zelsms/IntegerText.h"

namespace {

bool PlainDecimal(const std::string& text) {
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  if (text[at] == '+' || text[at] == '-') ++at;
  return at < text.size() && at + 12 > text.size() &&
         text.find_first_not_of("0123456789", at) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::int32_t value = zelsms::StrToInt(text);
    if (PlainDecimal(text) && std::strtoll(text.c_str(), nullptr, 10) != value) std::abort();
  } catch (const zelsms::ConvertError& error) {
    // what() ends at the first NUL, which the fuzzer's texts often hold.
    const std::string expected = "'" + text + "' is not a valid integer value";
    if (std::strcmp(error.what(), expected.c_str()) != 0) std::abort();
    if (PlainDecimal(text)) {
      const long long wide = std::strtoll(text.c_str(), nullptr, 10);
      if (wide >= INT32_MIN && wide <= INT32_MAX) std::abort();  // in range but refused
    }
  }
  return 0;
}
