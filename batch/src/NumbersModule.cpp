#include "NumbersModule.h"

#include "Module.h"
#include "zelsms/batch/Errors.h"

namespace zelsms::batch {

std::unique_ptr<Numbers> MakeNumbers(const std::optional<std::string>& region, NumberFormat format) {
  // Loaded once, by the first caller, and kept until the process ends, after every Numbers
  // it made (each is a local of one run); a failure to load is said to every caller.
  static Module module("zelsms-numbers.so");
  static const auto make = reinterpret_cast<MakeNumbersEntry>(module.Symbol(kMakeNumbersSymbol));
  if (!make) throw InputError("the number reader " + module.Failure());
  return make(region, format);
}

}  // namespace zelsms::batch
