// One line per request on standard error: time, method, segment, user name, outcome.
// Passwords never reach it; every field is made printable so a request cannot forge lines.
#pragma once

#include <mutex>
#include <string_view>

namespace zelsms::sandbox {

class RequestLog {
 public:
  void Write(std::string_view method, std::string_view segment, std::string_view username,
             std::string_view outcome);

 private:
  std::mutex _mutex;
};

}  // namespace zelsms::sandbox
