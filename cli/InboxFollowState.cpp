#include "InboxFollowState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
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
// 1: [id, receive date] pairs. 2: the messages grouped by the end of the last window that
// held them, ids alone, and for a message without one what tells it apart.
constexpr int kVersion = 2;

[[noreturn]] void Unreadable(const std::string& path, const std::string& why) {
  throw Failure(kUsage, "--state " + path + ": " + why);
}

TDateTime DateIn(const json& value, const std::string& path) {
  if (!value.is_string()) Unreadable(path, "a date that is not text");
  const auto date = TryParseIsoDateTime(value.get<std::string>());
  if (!date) Unreadable(path, "a date that is not ISO 8601");
  return *date;
}

// A whole number that fits T: json's own get<T>() would cut a larger one to T (an id of
// 4294967297 read as 1, a message never printed) or, from a fraction, be undefined.
template <typename T>
T WholeIn(const json& value, const char* what, const std::string& path) {
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                        : value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                              value.get<std::int64_t>() <= std::numeric_limits<T>::max();
  if (!fits) Unreadable(path, std::string(what) + " that is not a whole number in range");
  return static_cast<T>(value.get<std::int64_t>());
}

std::int64_t Milliseconds(TDateTime date) { return std::llround(date * 86'400'000.0); }

void ReadVersion1(const json& printed, InboxFollowState& state, const std::string& path) {
  for (const json& entry : printed) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer()) {
      Unreadable(path, "\"printed\" holds something other than [id, date]");
    }
    PrintedKey key;
    key.id = WholeIn<std::int32_t>(entry[0], "an id", path);
    // Its own date is all this version kept: taken as the last sight, it is kept at least
    // until the windows pass it, as before.
    state.printed[key] = std::max(state.from, DateIn(entry[1], path));
  }
}

// Messages seen last in one window, together: a poll marks every message of its answer
// alike, so the file holds each window's end once rather than once a message.
void ReadVersion2(const json& printed, InboxFollowState& state, const std::string& path) {
  for (const json& group : printed) {
    if (!group.is_object()) Unreadable(path, "\"printed\" holds something other than objects");
    const TDateTime seen = DateIn(group.value("seen", json()), path);
    for (const json& id : group.value("ids", json::array())) {
      PrintedKey key;
      key.id = WholeIn<std::int32_t>(id, "an id", path);
      if (!key.HasId()) Unreadable(path, "\"ids\" holds 0, which names no message");
      state.printed[key] = seen;
    }
    for (const json& entry : group.value("withoutId", json::array())) {
      PrintedKey key;
      key.sender = WholeIn<std::int64_t>(entry.at("sender"), "a sender", path);
      key.receiver = entry.at("receiver").get<std::string>();
      key.message = entry.at("message").get<std::string>();
      key.dateMs = WholeIn<std::int64_t>(entry.at("dateMs"), "a date", path);
      state.printed[key] = seen;
    }
  }
}

InboxFollowState StateFrom(const json& document, const std::string& path) {
  if (!document.is_object() || document.value("kind", "") != kKind) {
    Unreadable(path, "not a state file of zelsms inbox --follow");
  }
  const int version = document.value("version", 0);
  if (version != 1 && version != kVersion) {
    Unreadable(path, "a state of another release of zelsms (version " + document.value("version", json()).dump() +
                         "); this one reads versions 1 and " + std::to_string(kVersion));
  }
  InboxFollowState state;
  state.from = DateIn(document.value("from", json()), path);
  const json printed = document.value("printed", json::array());
  if (!printed.is_array()) Unreadable(path, "\"printed\" is not a list");
  (version == 1 ? ReadVersion1 : ReadVersion2)(printed, state, path);
  return state;
}

json Groups(const std::map<PrintedKey, TDateTime>& printed) {
  std::map<TDateTime, json> bySeen;
  for (const auto& [key, seen] : printed) {
    json& group = bySeen[seen];
    if (group.is_null()) group = json{{"seen", IsoDateTime(seen)}, {"ids", json::array()}};
    if (key.HasId()) {
      group["ids"].push_back(key.id);
    } else {
      group["withoutId"].push_back(
          {{"sender", key.sender}, {"receiver", key.receiver}, {"message", key.message}, {"dateMs", key.dateMs}});
    }
  }
  json groups = json::array();
  for (auto& [seen, group] : bySeen) groups.push_back(std::move(group));
  return groups;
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

// What a temporary file's name adds to the state's (see Temporary).
constexpr const char* kPartial = ".zelsms-";
constexpr std::size_t kPartialRandom = 6;
// A temporary file untouched for this long belongs to no write still going on: one write
// takes a few seconds at most, even of the largest state.
constexpr std::chrono::minutes kLeftoverAge{10};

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

// The text of the file at `path`, opened so that nothing but a regular file of a bounded
// size is read: without O_NONBLOCK a FIFO would block the start until a writer came, and a
// device such as /dev/zero would be read without end. Nothing when there is no such file.
std::optional<std::string> BoundedText(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) {
      Unreadable(path, "a symbolic link, which a state file may not be (it would be replaced by a regular file); "
                       "name the file it points to");
    }
    Unreadable(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) Unreadable(path, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) Unreadable(path, "not a regular file, so not a state file of zelsms inbox --follow");
  const std::string tooLarge =
      "larger than " + std::to_string(kMaxStateBytes >> 20) + " MiB, so not a state file of zelsms inbox --follow";
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxStateBytes) Unreadable(path, tooLarge);
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      Unreadable(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    // A file that grows while it is read is held to the same bound.
    if (text.size() > kMaxStateBytes) Unreadable(path, tooLarge);
  }
}

// Makes the folders missing on the way to `path`'s own, each 0700 (the state of one user's
// follower is for that user only), as a desktop's tools make ~/.local/state on first use.
void MakeFolders(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) break;
    if (errno != ENOENT) NotWritten(path, errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder meanwhile.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) NotWritten(path, errno);
  }
}

// A temporary file beside `path`, open for writing; made 0600 by mkostemp. Its name is
// `path`, kPartial and six characters, which no file of the user's is likely to bear.
FileDescriptor Temporary(const std::string& path, std::string& name) {
  std::vector<char> pattern(path.begin(), path.end());
  const std::string suffix = std::string(kPartial) + "XXXXXX";
  pattern.insert(pattern.end(), suffix.begin(), suffix.end());
  pattern.push_back('\0');
  std::vector<char> again = pattern;
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    MakeFolders(path);
    pattern = again;
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  }
  if (fd < 0) NotWritten(path, errno);
  name = pattern.data();
  return FileDescriptor(fd);
}

}  // namespace

std::optional<InboxFollowState> LoadInboxFollowState(const std::string& path) {
  const std::optional<std::string> text = BoundedText(path);
  if (!text) return std::nullopt;
  const json document = json::parse(*text, nullptr, false);
  if (document.is_discarded()) Unreadable(path, "not JSON, so not a state file of zelsms inbox --follow");
  try {
    return StateFrom(document, path);
  } catch (const json::exception&) {
    Unreadable(path, "a value of the wrong kind, so not a state file of zelsms inbox --follow");
  }
}

void SaveInboxFollowState(const std::string& path, const InboxFollowState& state) {
  const std::string text =
      json{{"kind", kKind}, {"version", kVersion}, {"from", IsoDateTime(state.from)}, {"printed", Groups(state.printed)}}
          .dump(
          -1, ' ', false, json::error_handler_t::replace) +
      '\n';

  // A link made since the start would otherwise be replaced by the regular file.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw Failure(kOutputLost, "--state " + path + ": cannot be written: a symbolic link, which is not replaced");
  }
  // Beside the file, so that the rename stays on one file system.
  std::string written;
  FileDescriptor fd = Temporary(path, written);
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

void RemoveLeftoverWrites(const std::string& path) {
  const std::filesystem::path file(path);
  if (file.filename().empty()) return;
  const std::string prefix = file.filename().string() + kPartial;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const auto now = std::chrono::system_clock::now();
  // Tidying only: a folder that cannot be listed, or a file that cannot be removed, leaves
  // the follower as it would be without it, so neither stops it.
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kPartialRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (now - std::chrono::system_clock::from_time_t(info.st_mtime) < kLeftoverAge) continue;
    ::unlink(it->path().c_str());
  }
}

PrintedKey KeyOf(const GetReceiveSmsModel& message) {
  PrintedKey key;
  key.id = message.Id;
  if (key.HasId()) return key;
  key.sender = message.SenderNumber;
  key.receiver = message.ReceiveNumber;
  key.message = message.Message;
  key.dateMs = Milliseconds(message.ReceiveDate);
  return key;
}

}  // namespace zelsms::cli
