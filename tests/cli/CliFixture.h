// What every command-line suite starts from: a temporary home of its own (so that no config
// file of the developer's is read and every file a test writes goes away with it), files
// written there, the sandbox account as a script gives it through the environment, and the
// program run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace zelsms::testing {

class CliFixture : public ::testing::Test {
 protected:
  // `name` goes into the temporary home's name; `password` is the account's.
  CliFixture(const std::string& name, std::string password);
  ~CliFixture() override;
  CliFixture(const CliFixture&) = delete;
  CliFixture& operator=(const CliFixture&) = delete;

  // Writes `text`, byte for byte, to `name` in the home, and gives its path.
  std::string Write(const std::string& name, const std::string& text) const;
  // The account "demo" at `gateway`, with the home as HOME.
  [[nodiscard]] Environment Account(const std::string& gateway) const;
  // zelsms with `arguments`, as a child process.
  [[nodiscard]] Finished Zelsms(const std::vector<std::string>& arguments, const Environment& environment,
                                const std::string& input = {},
                                std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  std::string home;
  std::string password;
};

}  // namespace zelsms::testing
