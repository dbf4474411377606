// Owner for a POSIX locale_t, so that reading a locale never changes the process's own.
#pragma once

#include <clocale>
#include <locale.h>

#include <memory>
#include <type_traits>

namespace zelsms::detail {

struct LocaleDeleter {
  void operator()(std::remove_pointer_t<locale_t> * locale) const noexcept { freelocale(locale); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

}  // namespace zelsms::detail
