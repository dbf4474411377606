/*
 * Turns a request into one log line on standard error: the line is put together first, from a UTC
 * time and the request's texts, and only then is the mutex taken to write and flush it, so threads
 * that share a log object wait on each other just for the output.
 */
#include "RequestLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace zelsms::sandbox {
namespace {

constexpr std::size_t kMaxField = 80;

// Control characters and a long field would let a client write its own log lines.
std::string Printable(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (const char c : text.substr(0, kMaxField)) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass for control
    // characters without this.
    const auto byte = static_cast<unsigned char>(c);
    // A space separates the fields, so it is escaped too: "a b" becomes a\x20b.
    if (byte < 0x20 || byte == 0x7F || c == ' ') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (text.size() > kMaxField) out += "...";
  return out;
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace

void RequestLog::Write(std::string_view method, std::string_view segment, std::string_view username,
                       std::string_view outcome) {
  const std::string line = Timestamp() + " " + Printable(method) + " " + Printable(segment) + " user=" +
                           Printable(username) + " " + std::string(outcome) + "\n";
  std::lock_guard lock(_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zelsms::sandbox
