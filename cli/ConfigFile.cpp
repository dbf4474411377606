/*
 * Finds the user's config file and reads "key = value" lines into optional fields, so that a
 * setting left out stays distinct from one set to nothing. Each line is trimmed, split at its
 * first equals sign and matched to a field by key. Once all lines are read, a file that set a
 * password must also pass an ownership and permission check, or the whole read fails.
 */
#include "ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Failure.h"

namespace zelsms::cli {
namespace {

// Taking \r as blank lets files with Windows line ends work. Text of blanks alone gives an empty
// string.
std::string Trim(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Null for an unknown key. A new setting needs a row here and its name in the error text of
// ReadConfigFile.
std::optional<std::string>* Field(ConfigFile& config, const std::string& key) {
  static constexpr struct {
    const char* key;
    std::optional<std::string> ConfigFile::*field;
  } kKeys[] = {{"gateway", &ConfigFile::gateway},
               {"user", &ConfigFile::user},
               {"method", &ConfigFile::method},
               {"password", &ConfigFile::password}};
  for (const auto& row : kKeys) {
    if (key == row.key) return &(config.*row.field);
  }
  return nullptr;
}

// A password is kept only in a file that no one but its owner (this user) can read.
void CheckPrivate(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Failure(kUsage, path + ": " + std::strerror(errno));
  // Any permission bit for group or others fails: 0600 & 077 is 0 and passes, 0640 & 077 is 040
  // and is refused.
  if ((info.st_mode & 077) == 0 && info.st_uid == ::geteuid()) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  throw Failure(kUsage, path + " holds a password, but its permissions (" + mode +
                            (info.st_uid == ::geteuid() ? "" : ", and another user owns it") +
                            ") let others read it; refusing it. Make it yours and readable by you "
                            "alone (chmod 600 " + path + "), or keep the password out of it");
}

}  // namespace

std::string ConfigFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelsms/config";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/zelsms/config";
}

ConfigFile ReadConfigFile(const std::string& path) {
  ConfigFile config;
  std::ifstream file(path);
  if (!file) {
    // Having no config file is normal and leaves every field unset; other failures to open it are
    // reported.
    if (errno == ENOENT) return config;
    throw Failure(kUsage, path + ": " + std::strerror(errno));
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    // Only the first equals sign splits, so "password = a=b" gives "a=b". A # inside a value is
    // kept too, as it marks a comment only at the start of a line. When a key is repeated, the
    // last line wins.
    const std::size_t equals = text.find('=');
    const std::string where = path + " line " + std::to_string(number);
    if (equals == std::string::npos) throw Failure(kUsage, where + ": expected \"key = value\"");
    const std::string key = Trim(text.substr(0, equals));
    std::optional<std::string>* field = Field(config, key);
    if (field == nullptr) throw Failure(kUsage, where + ": unknown key \"" + key + "\" (gateway, user, method, password)");
    *field = Trim(text.substr(equals + 1));
  }
  // An empty password counts as set, so "password =" brings on the check as well.
  if (config.password) CheckPrivate(path);
  return config;
}

}  // namespace zelsms::cli
