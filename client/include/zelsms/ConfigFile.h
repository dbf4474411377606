// The settings file that zelsms's programs share, so that a gateway and an account are named
// once: $XDG_CONFIG_HOME/zelsms/config, or ~/.config/zelsms/config when XDG_CONFIG_HOME is
// unset or not an absolute path.
//
// One "key = value" per line; blank lines and lines starting with "#" are skipped, blanks
// around keys and values dropped. The keys: gateway, user, method, password and
// gateway-locale; a later line for a key replaces an earlier one. A password is taken only
// from a file that its owner (this user) alone can read, the way ssh treats private keys.
//
// Only a regular file of at most 64 KiB is read, opened close-on-exec: a FIFO, a device such
// as /dev/zero or a runaway file put in its place is refused at once, never waited on or
// read into memory. Nothing here depends on the locale.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zelsms/Export.h"

namespace zelsms {

// A file that is there but cannot be used; what() names the file (and the line) and why.
class ZELSMS_EXPORT ConfigFileError : public std::runtime_error {
 public:
  explicit ConfigFileError(const std::string& message);
};

// What a file sets, by key. A map rather than a struct, so that a key added in a later
// release changes no caller's layout.
using ConfigSettings = std::map<std::string, std::string, std::less<>>;

// Where the file is looked for, from the environment as it is now.
[[nodiscard]] ZELSMS_EXPORT std::string ConfigFilePath();

// Nothing set when there is no file. Raises ConfigFileError for a file that cannot be read,
// is not a regular file, is larger than the bound, has a line that is not "key = value" or
// an unknown key, or holds a password while others may read it.
[[nodiscard]] ZELSMS_EXPORT ConfigSettings ReadConfigFile(const std::string& path);

// The value of `key`, when the file sets it.
[[nodiscard]] ZELSMS_EXPORT std::optional<std::string> ConfigValue(const ConfigSettings& settings,
                                                                  std::string_view key);

}  // namespace zelsms
