/*
 * Reads the service's settings and its password from two small files through one bounded reader.
 * Contents opens, checks and reads the bytes; ReadServeConfig cuts them into lines, and Set finds
 * each key in a table of functions that check the value and store it. A field that no line names
 * stays unset, so a caller can tell "not given" from a value. ReadPasswordFile uses the same
 * reader with the owner and mode checks added. Whatever is refused raises Failure(kUsage), with
 * the line's number once lines are being parsed.
 */
#include "ServeConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Failure.h"

namespace zelsms::cli {
namespace {

// The bound is inclusive: 65536 bytes are read, 65537 are refused.
constexpr std::size_t kMostConfigBytes = 64 * 1024;

// The "\r" among the blanks lets a file with CRLF line ends read like any other. For " rate = 5\r"
// the first kept index is 1 and the last 8, so 8 characters remain; text of blanks alone gives an
// empty string.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file's bytes, from a descriptor opened close-on-exec and checked to be a regular file
// of bounded size before anything is read: a FIFO or a device in its place is refused.
std::optional<std::string> Contents(const std::string& path, bool required, struct stat* info) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the check below
  // could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only absence is excused: a file that exists but may not be opened fails even when it is not
    // required.
    if (errno == ENOENT && !required) return std::nullopt;
    throw Failure(kUsage, path + ": cannot be read (" + std::strerror(errno) + ")");
  }
  struct stat status {};
  // The descriptor is examined, not the path, so the file checked is the one read even if the path
  // is replaced in between.
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!regular || static_cast<std::size_t>(status.st_size) > kMostConfigBytes) {
    ::close(fd);
    throw Failure(kUsage, path + ": not a regular file of at most 64 KiB");
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  // At most the size seen by fstat is read, so a file that grows meanwhile cannot pass the bound.
  const ssize_t got = bytes.empty() ? 0 : ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (got < 0) throw Failure(kUsage, path + ": cannot be read (" + std::strerror(errno) + ")");
  // A file that shrank since fstat gives fewer bytes; the zeros left at the end are cut off.
  bytes.resize(static_cast<std::size_t>(got));
  // The owner and mode handed out come from the same descriptor as the bytes.
  if (info != nullptr) *info = status;
  return bytes;
}

// The classic locale makes "." the decimal point whatever the process's locale is. Reading must
// also reach the end of the text, so "1.5" is taken while "5s" and an empty value are refused.
double Number(const std::string& where, const std::string& key, const std::string& value) {
  std::istringstream in(value);
  in.imbue(std::locale::classic());
  double number = 0;
  if (!(in >> number) || !in.eof() || !std::isfinite(number) || number < 0) {
    throw Failure(kUsage, where + ": " + key + " must be a number of at least 0, not \"" + value + "\"");
  }
  return number;
}

void Set(ServeSettings& settings, const std::string& where, const std::string& key, const std::string& value) {
  using Setter = void (*)(ServeSettings&, const std::string&, const std::string&, const std::string&);
  static const std::map<std::string, Setter> kKeys = {
      {"gateway", [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.gateway = v; }},
      {"user", [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.user = v; }},
      {"password-file",
       [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.passwordFile = v; }},
      {"method",
       [](ServeSettings& s, const std::string& w, const std::string& k, const std::string& v) {
         if (v != "get" && v != "post") throw Failure(kUsage, w + ": " + k + " is get or post, not \"" + v + "\"");
         s.method = v;
       }},
      {"timeout",
       [](ServeSettings& s, const std::string& w, const std::string& k, const std::string& v) {
         s.timeout = Number(w, k, v);
       }},
      {"queue", [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.queue = v; }},
      {"pg-schema",
       [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.pgSchema = v; }},
      {"sender", [](ServeSettings& s, const std::string&, const std::string&, const std::string& v) { s.sender = v; }},
      {"ptp",
       [](ServeSettings& s, const std::string& w, const std::string& k, const std::string& v) {
         if (v != "true" && v != "false") throw Failure(kUsage, w + ": " + k + " is true or false, not \"" + v + "\"");
         s.ptp = v == "true";
       }},
      {"rate",
       [](ServeSettings& s, const std::string& w, const std::string& k, const std::string& v) {
         s.rate = Number(w, k, v);
       }},
      {"window",
       [](ServeSettings& s, const std::string& w, const std::string& k, const std::string& v) {
         // The parser's optional goes straight into the settings; empty means the text was no
         // window, and the throw keeps those settings from being returned.
         s.window = batch::ParseDailyWindow(v);
         if (!s.window) throw Failure(kUsage, w + ": " + k + " is HH:MM-HH:MM, not \"" + v + "\"");
       }},
  };
  // Tested before the table so that the message says where a password belongs instead of "unknown
  // key", and does not repeat the value.
  if (key == "password") {
    throw Failure(kUsage, where + ": no password in this file: name a file only the service can read with "
                                  "password-file, or set ZELSMS_PASSWORD");
  }
  const auto found = kKeys.find(key);
  if (found == kKeys.end()) throw Failure(kUsage, where + ": unknown key \"" + key + "\"");
  found->second(settings, where, key, value);
}

}  // namespace

ServeSettings ReadServeConfig(const std::string& path, bool required) {
  ServeSettings settings;
  const std::optional<std::string> text = Contents(path, required, nullptr);
  if (!text) return settings;
  std::istringstream lines(*text);
  std::string line;
  // Skipped lines are counted too, so the number in a message is the one an editor shows.
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    const std::string trimmed = Trimmed(line);
    // A "#" counts only as the first character: "user = a # b" sets the user to "a # b".
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number);
    // The first "=" divides the line, so a value may hold more of them: "queue = x?y=z" gives the
    // value "x?y=z".
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos) throw Failure(kUsage, where + ": not \"key = value\"");
    Set(settings, where, Trimmed(trimmed.substr(0, equals)), Trimmed(trimmed.substr(equals + 1)));
  }
  return settings;
}

std::string ReadPasswordFile(const std::string& path) {
  struct stat status {};
  // With `required` true a missing file throws, so the optional always holds text and is
  // dereferenced below without a test.
  const std::optional<std::string> text = Contents(path, true, &status);
  // As ssh treats a private key: a file others may read (or replace) is not a secret.
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Failure(kUsage, path + ": a password file must belong to this user and be readable by it alone "
                                 "(chmod 600)");
  }
  const std::string& bytes = *text;
  // Without a newline find gives npos, and the whole text is the first line. Only a CR is dropped
  // after that: other blanks may belong to the password, so they stay.
  std::string password = bytes.substr(0, bytes.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw Failure(kUsage, path + ": the first line holds no password");
  return password;
}

}  // namespace zelsms::cli
