// One plain GET with libcurl, as a scraper or a health check asks: for tests of the
// service's own HTTP side. Loopback addresses only; no proxy is asked.
#pragma once

#include <string>

namespace zelsms::testing {

struct HttpGot {
  long status = 0;  // 0 when no answer came
  std::string contentType;
  std::string body;
};

[[nodiscard]] HttpGot HttpGet(const std::string& url);

}  // namespace zelsms::testing
