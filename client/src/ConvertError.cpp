/*
 * Builds the conversion error by handing its message to std::runtime_error.
 */
#include "zelsms/ConvertError.h"

namespace zelsms {

ConvertError::ConvertError(const std::string& message) : std::runtime_error(message) {}

}  // namespace zelsms
