#include "HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "CurlGlobal.h"
#include "CurlHandles.h"
#include "KeptConnection.h"

namespace zelsms::detail {
namespace {

constexpr const char* kContentType =
    "Content-Type: application/x-www-form-urlencoded; charset=utf-8";
// An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to larger POSTs, which
// would make the gateway's first answer a 100 instead of the result.
constexpr const char* kNoExpect = "Expect:";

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

}  // namespace

HeaderList MakeHeaders() {
  HeaderList list(curl_slist_append(nullptr, kContentType));
  if (!list) return list;
  curl_slist* extended = curl_slist_append(list.get(), kNoExpect);
  if (extended == nullptr) return nullptr;
  return list;
}

namespace {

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

TransportFailureKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailureKind::CouldNotResolve;
    case CURLE_COULDNT_CONNECT:
      return TransportFailureKind::CouldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailureKind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
      return TransportFailureKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailureKind::TooLarge;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailureKind::Protocol;
    default:
      return TransportFailureKind::Other;
  }
}

HttpResult Failed(TransportFailureKind kind, std::string error) {
  HttpResult result;
  result.error = std::move(error);
  result.kind = kind;
  return result;
}

// libcurl sends a request again by itself on a fresh connection when a kept one died before
// any answer came (Curl_retry_request: "Connection died, retrying a fresh connect"). The
// gateway may have received the first, so a request that must not repeat is stopped there:
// this is called before each sending of it.
extern "C" int OnlyOnce(void* sends, char*, char*, int, int) {
  return ++*static_cast<int*>(sends) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

constexpr const char* kNotRepeated =
    "the connection closed after the request was sent, with no answer; it was not sent again, "
    "since the gateway may have received it";

// libcurl takes time-outs as a long and sizes as a curl_off_t, both narrower than what a
// caller may give (a long is 32 bits on some targets): a value past them means "as much as
// can be said", never a wrapped, smaller or negative one.
long CurlMilliseconds(std::chrono::milliseconds bound) {
  return static_cast<long>(std::min<std::chrono::milliseconds::rep>(bound.count(), std::numeric_limits<long>::max()));
}

curl_off_t CurlBytes(std::size_t bytes) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
  return static_cast<curl_off_t>(std::min(bytes, kMost));
}

// What differs between two requests of one client that have the same method and the same
// rule on repeating: the URL and, for a POST, the body.
void SetOwnOptions(OptionSetter& set, const HttpRequest& request, KeptConnection& c) {
  // libcurl keeps its own copy of the URL, which a POST to the same operation leaves as it is.
  if (request.url != c.url) {
    set.Set(CURLOPT_URL, request.url.c_str());
    c.url = request.url;
  }
  if (request.method == TSendMethod::Post) {
    set.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .Set(CURLOPT_POSTFIELDS, request.body.c_str());
  }
}

void SetRequestOptions(OptionSetter& set, const HttpRequest& request, KeptConnection& c, bool kept) {
  const TransportOptions& options = request.options;
  set.Set(CURLOPT_ERRORBUFFER, c.errorBuffer)
      .Set(CURLOPT_NOSIGNAL, 1L)
      // A name look-up that outlives the transfer (no answer from the name server before the
      // time-out) is left to end on its own thread: without this, removing or cleaning up the
      // handle waits for the system resolver to give up, seconds past the time-out, and the
      // non-blocking client's every other request with it.
      .Set(CURLOPT_QUICK_EXIT, 1L)
      .Set(CURLOPT_URL, request.url.c_str())
      .Set(CURLOPT_PROTOCOLS_STR, "http,https")
      .Set(CURLOPT_FOLLOWLOCATION, 0L)
      .Set(CURLOPT_FORBID_REUSE, kept ? 0L : 1L)
      .Set(CURLOPT_CONNECTTIMEOUT_MS, CurlMilliseconds(options.connectTimeout))
      .Set(CURLOPT_TIMEOUT_MS, CurlMilliseconds(options.totalTimeout))
      .Set(CURLOPT_MAXFILESIZE_LARGE, CurlBytes(options.maxResponseBytes))
      .Set(CURLOPT_HTTPHEADER, c.headers.get())
      .Set(CURLOPT_WRITEFUNCTION, &WriteBody)
      .Set(CURLOPT_WRITEDATA, &c.sink);
  if (!options.caFile.empty()) {
    // The named authorities replace the system's, the directory of them included.
    set.Set(CURLOPT_CAINFO, options.caFile.c_str()).Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!request.mayRepeat) set.Set(CURLOPT_PREREQFUNCTION, &OnlyOnce).Set(CURLOPT_PREREQDATA, &c.sends);
  if (request.method == TSendMethod::Post) {
    set.Set(CURLOPT_POST, 1L)
        .Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .Set(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    set.Set(CURLOPT_HTTPGET, 1L);
  }
}

std::string UrlTooLong(std::size_t length) {
  return "GET request URL of " + std::to_string(length) + " bytes is over the limit of " +
         std::to_string(kMaxGetUrlBytes) + " bytes; send it by POST";
}

}  // namespace

HttpResult TransferOutcome(CURLcode code, KeptConnection& c) {
  HttpResult result;
  long headerBytes = 0;
  curl_easy_getinfo(c.handle.get(), CURLINFO_HEADER_SIZE, &headerBytes);
  curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    result.retryAfter = std::chrono::seconds(retryAfter);
  }
  result.answerStarted = headerBytes > 0;
  if (c.sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
    result.kind = TransportFailureKind::TooLarge;
    result.error = "response body larger than " + std::to_string(c.sink.limit) + " bytes";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && c.sends > 1) {
    result.kind = TransportFailureKind::Protocol;
    result.error = kNotRepeated;
  } else if (code != CURLE_OK) {
    result.kind = KindOf(code);
    result.error = CurlFailure(code, c.errorBuffer);
  } else if (result.status < 200 || result.status > 299) {
    result.kind = result.status >= 300 && result.status < 400 ? TransportFailureKind::Redirect
                                                              : TransportFailureKind::HttpStatus;
    result.error = StatusFailure(result.status);
  } else {
    result.ok = true;
    result.body = std::move(c.sink.body);
  }
  return result;
}

std::optional<HttpResult> PrepareTransfer(const HttpRequest& request, KeptConnection& c, bool reuse,
                                          bool freshHandle) {
  if (request.method == TSendMethod::Get && request.url.size() > kMaxGetUrlBytes) {
    return Failed(TransportFailureKind::RequestTooLong, UrlTooLong(request.url.size()));
  }
  if (!c.handle || !c.headers) return Failed(TransportFailureKind::Other, "libcurl could not create a handle");
  if (!freshHandle) curl_easy_reset(c.handle.get());  // options go; connection and caches stay
  c.Clear(request.options.maxResponseBytes);

  c.shape.reset();
  c.url.clear();
  OptionSetter set(c.handle.get());
  SetRequestOptions(set, request, c, reuse);
  if (set.Result() != CURLE_OK) {
    return Failed(TransportFailureKind::Other,
                  std::string("libcurl refused an option: ") + curl_easy_strerror(set.Result()));
  }
  c.shape = KeptConnection::Shape{request.method, request.mayRepeat};
  c.url = request.url;
  return std::nullopt;
}

std::optional<HttpResult> PrepareNextTransfer(const HttpRequest& request, KeptConnection& c) {
  if (!c.shape || c.shape->method != request.method || c.shape->mayRepeat != request.mayRepeat) {
    return std::nullopt;
  }
  if (request.method == TSendMethod::Get && request.url.size() > kMaxGetUrlBytes) {
    return Failed(TransportFailureKind::RequestTooLong, UrlTooLong(request.url.size()));
  }
  c.Clear(request.options.maxResponseBytes);
  OptionSetter set(c.handle.get());
  SetOwnOptions(set, request, c);
  if (set.Result() != CURLE_OK) {
    c.shape.reset();
    c.url.clear();
    return Failed(TransportFailureKind::Other,
                  std::string("libcurl refused an option: ") + curl_easy_strerror(set.Result()));
  }
  return HttpResult{true, {}, {}, 0, TransportFailureKind::None, std::nullopt, false};
}

namespace {

HttpResult Perform(const HttpRequest& request, KeptConnection* kept) {
  if (request.method == TSendMethod::Get && request.url.size() > kMaxGetUrlBytes) {
    return Failed(TransportFailureKind::RequestTooLong, UrlTooLong(request.url.size()));
  }
  if (!EnsureCurlInitialised()) return Failed(TransportFailureKind::Other, "libcurl could not be initialised");
  std::optional<KeptConnection> fresh;
  KeptConnection& c = kept != nullptr ? *kept : fresh.emplace();
  if (auto failed = PrepareTransfer(request, c, kept != nullptr, kept == nullptr)) return std::move(*failed);
  return TransferOutcome(curl_easy_perform(c.handle.get()), c);
}

}  // namespace

KeptConnectionSlot::KeptConnectionSlot() noexcept = default;
KeptConnectionSlot::~KeptConnectionSlot() = default;
KeptConnectionSlot::KeptConnectionSlot(const KeptConnectionSlot&) noexcept {}
KeptConnectionSlot& KeptConnectionSlot::operator=(const KeptConnectionSlot& other) noexcept {
  if (this != &other) Reset();
  return *this;
}
KeptConnectionSlot::KeptConnectionSlot(KeptConnectionSlot&&) noexcept = default;
KeptConnectionSlot& KeptConnectionSlot::operator=(KeptConnectionSlot&&) noexcept = default;

KeptConnection* KeptConnectionSlot::Get() noexcept {
  if (!_connection) {
    try {
      if (!EnsureCurlInitialised()) return nullptr;
      _connection = std::make_unique<KeptConnection>();
    } catch (...) {
      return nullptr;
    }
  }
  return _connection.get();
}

void KeptConnectionSlot::Reset() noexcept { _connection.reset(); }

HttpResult PerformRequest(const HttpRequest& request, KeptConnection* kept) noexcept {
  try {
    return Perform(request, kept);
  } catch (...) {
    // Only allocation can throw here; the caller's contract is a value, never an exception.
    return HttpResult{false, {}, "out of memory", 0, TransportFailureKind::Other, std::nullopt, false};
  }
}

}  // namespace zelsms::detail
