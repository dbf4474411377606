#include "InboxFollowState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <zelsms/IsoDateTime.h>

#include "Failure.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;

// Names what the file is, so that another program's file given by mistake is refused rather
// than taken for an empty state, and so that a later release can tell this form from its own.
constexpr const char* kKind = "zelsms inbox --follow state";
constexpr int kVersion = 1;

[[noreturn]] void Unreadable(const std::string& path, const std::string& why) {
  throw Failure(kUsage, "--state " + path + ": " + why);
}

TDateTime DateIn(const json& value, const std::string& path) {
  if (!value.is_string()) Unreadable(path, "a date that is not text");
  const auto date = TryParseIsoDateTime(value.get<std::string>());
  if (!date) Unreadable(path, "a date that is not ISO 8601");
  return *date;
}

InboxFollowState StateFrom(const json& document, const std::string& path) {
  if (!document.is_object() || document.value("kind", "") != kKind) {
    Unreadable(path, "not a state file of zelsms inbox --follow");
  }
  if (document.value("version", 0) != kVersion) {
    Unreadable(path, "a state of another release of zelsms (version " + document.value("version", json()).dump() +
                         "); this one reads version " + std::to_string(kVersion));
  }
  InboxFollowState state;
  state.from = DateIn(document.value("from", json()), path);
  const json printed = document.value("printed", json::array());
  if (!printed.is_array()) Unreadable(path, "\"printed\" is not a list");
  for (const json& entry : printed) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer()) {
      Unreadable(path, "\"printed\" holds something other than [id, date]");
    }
    state.printed[entry[0].get<std::int32_t>()] = DateIn(entry[1], path);
  }
  return state;
}

// A descriptor closed however the write ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int Get() const { return _fd; }
  [[nodiscard]] int Release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

[[noreturn]] void NotWritten(const std::string& path, int error) {
  throw Failure(kOutputLost, "--state " + path + ": cannot be written: " + std::strerror(error));
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      NotWritten(path, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::optional<InboxFollowState> LoadInboxFollowState(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) Unreadable(path, "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  const json document = json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) Unreadable(path, "not JSON, so not a state file of zelsms inbox --follow");
  try {
    return StateFrom(document, path);
  } catch (const json::exception&) {
    Unreadable(path, "a value of the wrong kind, so not a state file of zelsms inbox --follow");
  }
}

void SaveInboxFollowState(const std::string& path, const InboxFollowState& state) {
  json printed = json::array();
  for (const auto& [id, date] : state.printed) printed.push_back({id, IsoDateTime(date)});
  const std::string text =
      json{{"kind", kKind}, {"version", kVersion}, {"from", IsoDateTime(state.from)}, {"printed", printed}}.dump() +
      '\n';

  // Beside the file, so that the rename stays on one file system; mkostemp makes it 0600.
  std::vector<char> temporary(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) NotWritten(path, errno);
  const std::string written(temporary.data());
  try {
    WriteAll(fd.Get(), text, path);
    // Synced before the rename: otherwise a power cut could leave the new name on an empty file.
    if (::fsync(fd.Get()) != 0) NotWritten(path, errno);
    if (::close(fd.Release()) != 0) NotWritten(path, errno);
    if (::rename(written.c_str(), path.c_str()) != 0) NotWritten(path, errno);
  } catch (...) {
    ::unlink(written.c_str());
    throw;
  }
}

}  // namespace zelsms::cli
