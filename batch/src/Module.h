// A module of the engine's own (a shared object built beside it, batch/CMakeLists.txt),
// loaded with dlopen when first needed, so that the libraries behind it cost a program that
// never needs them nothing at start. Found at a path from the running program's folder that
// the build fixed, the same installed and in the build tree; never by a search or from the
// environment.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

namespace zelsms::batch {

class Module {
 public:
  // Loads `fileName` with all its symbols bound at once (RTLD_NOW), so that a missing one
  // fails here; Failure() then says why.
  explicit Module(const std::string& fileName);

  // The address of `symbol`, or null (Failure() says why).
  [[nodiscard]] void* Symbol(const char* symbol);
  [[nodiscard]] const std::string& Failure() const { return _failure; }

 private:
  struct Close {
    void operator()(void* handle) const { dlclose(handle); }
  };
  std::string _fileName;
  std::unique_ptr<void, Close> _handle;
  std::string _failure;
};

}  // namespace zelsms::batch
