// How a client sends its requests: the parameters in the URL query of a GET, or in the
// form body of a POST.
#pragma once

#include <cstdint>

namespace zelsms {

enum class TSendMethod : std::uint8_t {
  Get = 0,
  Post = 1,
};

}  // namespace zelsms
