// The one error that the conversions raise (integer and date-time text, date encoding).
// what() is the exact message meant for the user.
#pragma once

#include <stdexcept>
#include <string>

#include "zelsms/Export.h"

namespace zelsms {

class ZELSMS_EXPORT ConvertError : public std::runtime_error {
 public:
  explicit ConvertError(const std::string& message);
};

}  // namespace zelsms
