// The zelsms-numbers module's one entry point, which NumbersModule.cpp looks up with dlsym:
// everything else of the module is reached through the Numbers it makes.
#include <memory>
#include <type_traits>

#include "Numbers.h"
#include "NumbersModule.h"

extern "C" __attribute__((visibility("default"))) std::unique_ptr<zelsms::batch::Numbers> zelsms_make_numbers(
    const std::optional<std::string>& region, zelsms::batch::NumberFormat format) {
  return std::make_unique<zelsms::batch::Numbers>(region, format);
}

// The declaration the engine casts dlsym's answer to must be this function's own type.
static_assert(std::is_same_v<decltype(&zelsms_make_numbers), zelsms::batch::MakeNumbersEntry>);
