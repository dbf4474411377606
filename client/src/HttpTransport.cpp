#include "HttpTransport.h"

#include <curl/curl.h>

#include <string_view>

#include "CurlGlobal.h"
#include "CurlHandles.h"

namespace zelsms::detail {
namespace {

constexpr const char* kContentType =
    "Content-Type: application/x-www-form-urlencoded; charset=utf-8";
// An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to larger POSTs, which
// would make the gateway's first answer a 100 instead of the result.
constexpr const char* kNoExpect = "Expect:";

struct ResponseSink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

extern "C" std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > sink->limit - sink->body.size()) {
    sink->overflowed = true;
    return 0;  // anything but `bytes` makes libcurl abort the transfer
  }
  try {
    sink->body.append(data, bytes);
  } catch (...) {
    return 0;  // out of memory: fail this exchange rather than the process
  }
  return bytes;
}

// Applies options one by one and keeps the first failure, so that one check covers them all.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : _handle(handle) {}

  template <typename T>
  OptionSetter& Set(CURLoption option, T value) {
    if (_result == CURLE_OK) _result = curl_easy_setopt(_handle, option, value);
    return *this;
  }
  [[nodiscard]] CURLcode Result() const { return _result; }

 private:
  CURL* _handle;
  CURLcode _result = CURLE_OK;
};

HeaderList MakeHeaders() {
  HeaderList list(curl_slist_append(nullptr, kContentType));
  if (!list) return list;
  curl_slist* extended = curl_slist_append(list.get(), kNoExpect);
  if (extended == nullptr) return nullptr;
  return list;
}

std::string CurlFailure(CURLcode code, const char* errorBuffer) {
  std::string reason = curl_easy_strerror(code);
  if (errorBuffer[0] != '\0') {
    reason += ": ";
    reason += errorBuffer;
  }
  return reason;
}

std::string StatusFailure(long status) {
  const std::string code = std::to_string(status);
  if (status >= 300 && status < 400) return "redirect not followed (HTTP " + code + ")";
  return "HTTP status " + code;
}

std::string UrlTooLong(std::size_t length) {
  return "GET request URL of " + std::to_string(length) + " bytes is over the limit of " +
         std::to_string(kMaxGetUrlBytes) + " bytes; send it by POST";
}

HttpResult Perform(const HttpRequest& request) {
  if (request.method == TSendMethod::Get && request.url.size() > kMaxGetUrlBytes) {
    return {false, {}, UrlTooLong(request.url.size())};
  }
  if (!EnsureCurlInitialised()) return {false, {}, "libcurl could not be initialised"};

  // libcurl reads the error buffer, the header list and the write target until the handle is
  // cleaned up, so they are declared first and destroyed after it.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ResponseSink sink;
  sink.limit = request.options.maxResponseBytes;
  HeaderList headers = MakeHeaders();
  if (!headers) return {false, {}, "out of memory for request headers"};
  EasyHandle handle(curl_easy_init());
  if (!handle) return {false, {}, "libcurl could not create a handle"};
  const TransportOptions& options = request.options;

  OptionSetter set(handle.get());
  set.Set(CURLOPT_ERRORBUFFER, errorBuffer)
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_URL, request.url.c_str())
      .Set(CURLOPT_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_FOLLOWLOCATION, 0L)
      .Set(CURLOPT_FORBID_REUSE, 1L)
      .Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()))
      .Set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()))
      .Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxResponseBytes))
      .Set(CURLOPT_HTTPHEADER, headers.get())
      .Set(CURLOPT_WRITEFUNCTION, &WriteBody)
      .Set(CURLOPT_WRITEDATA, &sink);
  if (!options.caFile.empty()) {
    // The named authorities replace the system's, the directory of them included.
    set.Set(CURLOPT_CAINFO, options.caFile.c_str()).Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (request.method == TSendMethod::Post) {
    set.Set(CURLOPT_POST, 1L)
        .Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .Set(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    set.Set(CURLOPT_HTTPGET, 1L);
  }
  if (set.Result() != CURLE_OK) {
    return {false, {}, std::string("libcurl refused an option: ") + curl_easy_strerror(set.Result())};
  }

  const CURLcode code = curl_easy_perform(handle.get());
  if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
    return {false, {}, "response body larger than " + std::to_string(sink.limit) + " bytes"};
  }
  if (code != CURLE_OK) return {false, {}, CurlFailure(code, errorBuffer)};

  long status = 0;
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return {false, {}, "no HTTP status"};
  }
  if (status < 200 || status > 299) return {false, {}, StatusFailure(status), status};
  return {true, std::move(sink.body), {}, status};
}

}  // namespace

HttpResult PerformRequest(const HttpRequest& request) noexcept {
  try {
    return Perform(request);
  } catch (...) {
    // Only allocation can throw here; the caller's contract is a value, never an exception.
    HttpResult failed;
    failed.error = "out of memory";
    return failed;
  }
}

}  // namespace zelsms::detail
