/*
 * Fetches one URL with a libcurl handle that lives for a single call, gathering the body through a
 * write callback. HTTP errors such as 404 come back as an ordinary status with their body.
 */
#include "HttpGet.h"

#include <curl/curl.h>

#include <memory>

namespace zelsms::testing {
namespace {

// Called once per chunk; returning any other count would make libcurl abort the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpGot HttpGet(const std::string& url) {
  HttpGot got;
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return got;
  const bool set = curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*") == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append) == CURLE_OK &&
                   curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &got.body) == CURLE_OK;
  // On failure the status stays 0, though `body` may hold a part.
  if (!set || curl_easy_perform(curl.get()) != CURLE_OK) return got;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &got.status) != CURLE_OK) got.status = 0;
  // The string belongs to the handle, so it is copied before cleanup.
  const char* type = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) got.contentType = type;
  return got;
}

}  // namespace zelsms::testing
