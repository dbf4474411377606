// Makes the engine's Numbers from the zelsms-numbers module, which is loaded (dlopen, all its
// symbols bound at once) on the first call and kept until the process ends. A command that
// reads no batch file never loads it, nor libphonenumber, protobuf and ICU behind it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Numbers.h"

namespace zelsms::batch {

// Raises InputError when the module cannot be loaded (the reason is the loader's), and as
// the Numbers constructor does.
[[nodiscard]] std::unique_ptr<Numbers> MakeNumbers(const std::optional<std::string>& region, NumberFormat format);

// ---- between the engine and the module

// The module's entry point, by this name.
inline constexpr const char* kMakeNumbersSymbol = "zelsms_make_numbers";
using MakeNumbersEntry = std::unique_ptr<Numbers> (*)(const std::optional<std::string>&, NumberFormat);

}  // namespace zelsms::batch
