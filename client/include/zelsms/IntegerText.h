// Text to a signed 32-bit integer, by the rules the gateway's integer answers follow.
#pragma once

#include <cstdint>
#include <string>

#include "zelsms/Export.h"

namespace zelsms {

// Accepts leading spaces (the space character only), one optional sign, then either decimal
// digits within the signed 32-bit range or a hexadecimal prefix ("$", "x", "X", "0x", "0X")
// and hexadecimal digits, read as a 32-bit two's-complement value with the sign applied
// afterwards ("$FFFFFFFF" is -1). Nothing may follow the digits. Independent of the locale.
// Anything else raises ConvertError("'<text>' is not a valid integer value").
[[nodiscard]] ZELSMS_EXPORT std::int32_t StrToInt(const std::string& text);

}  // namespace zelsms
