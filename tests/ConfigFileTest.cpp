// The config file reader: what it takes from a file, and the files it refuses at once
// (never waiting on a FIFO, never reading a device whole).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zelsms/ConfigFile.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() {
    char dir[] = "/tmp/zelsms-config-test-XXXXXX";
    folder = ::mkdtemp(dir);
  }
  ~ConfigFile() override { fs::remove_all(folder); }

  std::string Write(const std::string& text, mode_t mode = 0600) const {
    const std::string path = folder + "/config";
    fs::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The error's text, or "" when the file was read.
  static std::string ErrorOf(const std::string& path) {
    try {
      (void)ReadConfigFile(path);
      return {};
    } catch (const ConfigFileError& error) {
      return error.what();
    }
  }

  std::string folder;
};

TEST_F(ConfigFile, ReadsKeysAndValues) {
  const ConfigSettings settings = ReadConfigFile(
      Write("# the account\n\n  gateway = http://127.0.0.1:8080 \r\nuser=demo\nuser = again\n"
            "gateway-locale = de_DE.UTF-8\nmethod = get\npassword = a = b\n"));
  EXPECT_EQ(ConfigValue(settings, "gateway"), "http://127.0.0.1:8080");
  EXPECT_EQ(ConfigValue(settings, "user"), "again");  // a later line wins
  EXPECT_EQ(ConfigValue(settings, "gateway-locale"), "de_DE.UTF-8");
  EXPECT_EQ(ConfigValue(settings, "method"), "get");
  EXPECT_EQ(ConfigValue(settings, "password"), "a = b");
  EXPECT_EQ(ConfigValue(settings, "colour"), std::nullopt);
  EXPECT_TRUE(ReadConfigFile(folder + "/none").empty());
  EXPECT_TRUE(ReadConfigFile(Write("")).empty());
}

TEST_F(ConfigFile, RefusesWhatIsNoConfigFile) {
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::function<std::string()> path;
    const char* error;  // a part of the message
  } rows[] = {
      {"a FIFO", [&] { return fifo; }, "fifo: not a regular file"},
      {"a device", [] { return std::string("/dev/zero"); }, "/dev/zero: not a regular file"},
      {"a folder", [&] { return folder; }, "not a regular file"},
      {"over 64 KiB", [&] { return Write(std::string(64 * 1024 + 1, '#')); }, "larger than 64 KiB"},
      {"a line without =", [&] { return Write("user demo\n"); }, "config: line 1: expected \"key = value\""},
      {"an unknown key", [&] { return Write("\ncolour = blue\n"); }, "config: line 2: unknown key \"colour\""},
      {"a password others can read", [&] { return Write("password = x\n", 0640); },
       "holds a password, but its permissions (0640) let others read it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string error = ErrorOf(row.path());
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
  // Exactly at the bound, and a password in a file its owner alone can read, are fine.
  EXPECT_EQ(ErrorOf(Write(std::string(64 * 1024, '#'))), "");
  EXPECT_EQ(ErrorOf(Write("password = x\n", 0400)), "");
}

TEST_F(ConfigFile, ThePathFollowsXdgConfigHome) {
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg = savedXdg ? savedXdg : "";
  ::setenv("XDG_CONFIG_HOME", "/somewhere", 1);
  EXPECT_EQ(ConfigFilePath(), "/somewhere/zelsms/config");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(ConfigFilePath(), std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config/zelsms/config");
  if (savedXdg) {
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace zelsms
