// The application/x-www-form-urlencoded byte serializer: how every parameter value is
// written before it goes into a query or a form body.
#pragma once

#include <string>

#include "zelsms/Export.h"

namespace zelsms {

// ASCII letters, digits, "*", "-", "." and "_" stay, a space becomes "+", and every other
// byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits. The result is
// pure ASCII.
[[nodiscard]] ZELSMS_EXPORT std::string FormEncode(const std::string& utf8);

}  // namespace zelsms
