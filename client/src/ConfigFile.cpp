#include "zelsms/ConfigFile.h"

#include "FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>

namespace zelsms {
namespace {

// Far above any real file of a handful of lines, and small enough to read whole.
constexpr std::size_t kMaxBytes = 64 * 1024;

constexpr const char* kKeys[] = {"gateway", "user", "method", "password", "gateway-locale"};

[[noreturn]] void Fail(const std::string& path, const std::string& why) { throw ConfigFileError(path + ": " + why); }

std::string Trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(" \t\r") - start + 1));
}

bool KnownKey(std::string_view key) {
  for (const char* known : kKeys) {
    if (key == known) return true;
  }
  return false;
}

// The whole file, read from a descriptor already known to be a regular file.
std::string ReadAll(int fd, const std::string& path) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) Fail(path, "larger than 64 KiB, which no config file is; refusing it");
  }
}

// A password is kept only in a file that no one but its owner (this user) can read.
void CheckPrivate(const struct stat& info, const std::string& path) {
  if ((info.st_mode & 077) == 0 && info.st_uid == ::geteuid()) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  throw ConfigFileError(path + " holds a password, but its permissions (" + mode +
                        (info.st_uid == ::geteuid() ? "" : ", and another user owns it") +
                        ") let others read it; refusing it. Make it yours and readable by you "
                        "alone (chmod 600 " + path + "), or keep the password out of it");
}

ConfigSettings Parse(std::string_view text, const std::string& path) {
  ConfigSettings settings;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(number);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) Fail(path, where + ": expected \"key = value\"");
    std::string key = Trim(std::string_view(line).substr(0, equals));
    if (!KnownKey(key)) {
      Fail(path, where + ": unknown key \"" + key + "\" (gateway, user, method, password, gateway-locale)");
    }
    settings[std::move(key)] = Trim(std::string_view(line).substr(equals + 1));
  }
  return settings;
}

}  // namespace

ConfigFileError::ConfigFileError(const std::string& message) : std::runtime_error(message) {}

std::string ConfigFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelsms/config";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/zelsms/config";
}

ConfigSettings ReadConfigFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer;
  // it is refused just below.
  const detail::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) {
    if (errno == ENOENT) return {};
    Fail(path, std::strerror(errno));
  }
  // Checked on the open file itself, so that what is read is what was checked.
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) Fail(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) Fail(path, "not a regular file; refusing it");
  ConfigSettings settings = Parse(ReadAll(file.Get(), path), path);
  if (settings.count("password") != 0) CheckPrivate(info, path);
  return settings;
}

std::optional<std::string> ConfigValue(const ConfigSettings& settings, std::string_view key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  return found->second;
}

}  // namespace zelsms
