// What the sandbox takes as a certificate or key file: a regular file of bounded size, and
// nothing that could hold its start or fill its memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PemFile.h"

namespace zelsms::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(PemFile, OnlyARegularFileOfBoundedSizeIsRead) {
  const fs::path dir = fs::temp_directory_path() / ("zelsms-pem-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "cert.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(dir / "largest.pem") << std::string(kMaxPemFile, 'a');
  std::ofstream(dir / "too-large.pem") << std::string(kMaxPemFile + 1, 'a');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::size_t size;  // of what is read, when it is
    const char* error;  // when it is not
  } rows[] = {
      {dir / "cert.pem", 28, ""},
      {dir / "largest.pem", kMaxPemFile, ""},
      {dir / "too-large.pem", 0, "larger than 1024 KiB"},
      {dir / "fifo", 0, "not a regular file"},  // no writer: a blocking open would wait for ever
      {"/dev/zero", 0, "not a regular file"},
      {dir, 0, "not a regular file"},
      {dir / "missing.pem", 0, "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error = "unchanged";
    const auto read = ReadPemFile(row.path, error);
    if (*row.error == '\0') {
      ASSERT_TRUE(read) << error;
      EXPECT_EQ(read->size(), row.size);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(error, row.error);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelsms::sandbox
