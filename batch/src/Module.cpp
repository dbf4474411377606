#include "Module.h"

#include <unistd.h>

#include <array>

namespace zelsms::batch {
namespace {

// The folder of the running program, from /proc/self/exe; empty when it cannot be read
// (never a relative path, which would name a module in whatever folder the user is in).
std::string ProgramFolder() {
  std::array<char, 4096> path{};
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  const std::string program(path.data(), static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}

}  // namespace

Module::Module(const std::string& fileName) : _fileName(fileName) {
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    _failure = fileName + " could not be found: /proc/self/exe cannot be read";
    return;
  }
  const std::string place = folder + "/" ZELSMS_MODULES_FROM_PROGRAM "/" + fileName;
  _handle.reset(dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!_handle) {
    const char* reason = dlerror();
    _failure = fileName + " could not be loaded: " + (reason ? std::string(reason) : place);
  }
}

void* Module::Symbol(const char* symbol) {
  if (!_handle) return nullptr;
  void* address = dlsym(_handle.get(), symbol);
  if (!address) _failure = _fileName + " has no " + symbol;
  return address;
}

}  // namespace zelsms::batch
