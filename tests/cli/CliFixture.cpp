/*
 * Makes a directory under /tmp for each fixture object and removes it with the object. The files a
 * test writes and the HOME handed to the child both lie in it.
 */
#include "CliFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <utility>

namespace zelsms::testing {

CliFixture::CliFixture(const std::string& name, std::string password) : password(std::move(password)) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
  std::string pattern = "/tmp/zelsms-" + name + "-test-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("cannot make a temporary home from " + pattern);
  home = made;
}

CliFixture::~CliFixture() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

std::string CliFixture::Write(const std::string& name, const std::string& text) const {
  const std::string path = home + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

Environment CliFixture::Account(const std::string& gateway) const {
  return {{"HOME", home}, {"ZELSMS_GATEWAY_URL", gateway}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", password}};
}

Finished CliFixture::Zelsms(const std::vector<std::string>& arguments, const Environment& environment,
                            const std::string& input, std::chrono::seconds timeout) const {
  return RunProgram(ZELSMS_CLI_PATH, arguments, environment, input, timeout);
}

}  // namespace zelsms::testing
