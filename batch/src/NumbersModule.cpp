#include "NumbersModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

struct CloseModule {
  void operator()(void* handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, CloseModule>;

// The folder of the running program, from /proc/self/exe; empty when it cannot be read
// (never a relative path, which would name a module in whatever folder the user is in).
std::string ProgramFolder() {
  std::array<char, 4096> path{};
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  const std::string program(path.data(), static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}

// Where the module is: a path from the program's folder that the build fixed, the same
// installed and in the build tree (batch/CMakeLists.txt).
std::string Place() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return {};
  return folder + "/" ZELSMS_NUMBERS_MODULE_FROM_PROGRAM "/" ZELSMS_NUMBERS_MODULE_NAME;
}

class Module {
 public:
  Module() {
    const std::string place = Place();
    if (place.empty()) {
      _failure = "the number reader could not be found: /proc/self/exe cannot be read";
      return;
    }
    // RTLD_NOW: a module that lacks a symbol fails here, with the loader's reason, and not
    // half way through a run.
    _handle.reset(dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!_handle) {
      const char* reason = dlerror();
      _failure = "the number reader could not be loaded: " + (reason ? std::string(reason) : place);
      return;
    }
    _make = reinterpret_cast<MakeNumbersEntry>(dlsym(_handle.get(), kMakeNumbersSymbol));
    if (!_make) _failure = std::string("the number reader ") + ZELSMS_NUMBERS_MODULE_NAME + " has no " + kMakeNumbersSymbol;
  }

  [[nodiscard]] std::unique_ptr<Numbers> Make(const std::optional<std::string>& region, NumberFormat format) const {
    if (!_make) throw InputError(_failure);
    return _make(region, format);
  }

 private:
  // Closed last, at exit, once every Numbers it made is gone: each is a local of one run.
  ModuleHandle _handle;
  MakeNumbersEntry _make = nullptr;
  std::string _failure;
};

}  // namespace

std::unique_ptr<Numbers> MakeNumbers(const std::optional<std::string>& region, NumberFormat format) {
  // Loaded once, by the first caller; a failure to load is kept and said to every caller.
  static const Module module;
  return module.Make(region, format);
}

}  // namespace zelsms::batch
