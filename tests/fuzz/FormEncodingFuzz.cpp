// libFuzzer target: whatever the value, its encoding is plain ASCII of the allowed characters,
// and the sandbox's decoder gives the value back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FormDecoding.h"
#include "zelsms/FormEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string encoded = zelsms::FormEncode(value);
  for (const char c : encoded) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '*' || c == '-' || c == '.' || c == '_' || c == '+' || c == '%';
    if (!allowed) std::abort();
  }
  const auto pairs = zelsms::sandbox::DecodeForm("username=u&message=" + encoded + "&next=1");
  if (pairs.size() != 3 || pairs[1].first != "message" || pairs[1].second != value) std::abort();
  return 0;
}
