#include "Console.h"

#include <cstdlib>
#include <mutex>

namespace zelsms::cli {

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Console::Variable(const std::string& name) const {
  std::optional<std::string> value = environment ? environment(name) : std::nullopt;
  if (value && value->empty()) return std::nullopt;
  return value;
}

void WriteLine(std::ostream& err, const std::string& line) {
  static std::mutex lock;
  const std::lock_guard<std::mutex> held(lock);
  err << line << std::flush;
}

std::string ConfigFilePath(const Console& console) {
  // The same rule as the library's ConfigFilePath, which reads the process's environment.
  const std::optional<std::string> xdg = console.Variable("XDG_CONFIG_HOME");
  if (xdg && (*xdg)[0] == '/') return *xdg + "/zelsms/config";
  return console.Variable("HOME").value_or("") + "/.config/zelsms/config";
}

}  // namespace zelsms::cli
