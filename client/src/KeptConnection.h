// The state of one libcurl transfer: its handle and everything the handle points at. The
// blocking client keeps one between exchanges; the non-blocking client keeps a pool of them.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>

#include "CurlHandles.h"
#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/detail/KeptConnectionSlot.h"

namespace zelsms::detail {

struct ResponseSink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// The two headers every request carries; null when out of memory.
[[nodiscard]] HeaderList MakeHeaders();

// libcurl reads the error buffer, the header list and the write target until the handle is
// cleaned up, so they are members declared before the handle, which is destroyed first.
class KeptConnection {
 public:
  KeptConnection() : headers(MakeHeaders()), handle(curl_easy_init()) {}

  void Clear(std::size_t limit) {
    errorBuffer[0] = '\0';
    sink.body.clear();
    sink.limit = limit;
    sink.overflowed = false;
    sends = 0;
  }

  char errorBuffer[CURL_ERROR_SIZE] = {};
  ResponseSink sink;
  int sends = 0;  // how often libcurl began to send the current request
  // What the handle's options were last set up for, when all of them were set.
  struct Shape {
    TSendMethod method;
    bool mayRepeat;
  };
  std::optional<Shape> shape;
  std::string url;  // the URL libcurl holds, when shape is set
  HeaderList headers;
  EasyHandle handle;
};

}  // namespace zelsms::detail
