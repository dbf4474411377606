// The optional settings file, $XDG_CONFIG_HOME/zelsms/config (~/.config/zelsms/config by
// default): "gateway = …", "user = …" and "method = …" lines, and "password = …" only in a
// file that its owner alone can read, the way ssh treats private keys.
#pragma once

#include <optional>
#include <string>

namespace zelsms::cli {

struct ConfigFile {
  std::optional<std::string> gateway;
  std::optional<std::string> user;
  std::optional<std::string> method;
  std::optional<std::string> password;
};

// Where the file is looked for.
[[nodiscard]] std::string ConfigFilePath();

// Nothing set when there is no file. Throws Failure (usage) for an unreadable file, a line
// that is not "key = value", an unknown key, or a password in a file others can read.
[[nodiscard]] ConfigFile ReadConfigFile(const std::string& path);

}  // namespace zelsms::cli
