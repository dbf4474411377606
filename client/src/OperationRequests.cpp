#include "OperationRequests.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "WireFormat.h"
#include "zelsms/FormEncoding.h"

namespace zelsms::detail {
namespace {

constexpr const char* kApiPath = "/fa/publicapi/";
constexpr std::string_view kPasswordKey = "password=";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded value as a server that decodes it would show it.
std::string FormDecoded(std::string_view encoded) {
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '+') {
      decoded += ' ';
    } else if (encoded[i] == '%' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
               HexValue(encoded[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
      i += 2;
    } else {
      decoded += encoded[i];
    }
  }
  return decoded;
}

void ReplaceAll(std::string& text, const std::string& from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string Pair(const char* key, const std::string& value) {
  return std::string("&") + key + "=" + FormEncode(value);
}

std::string OperationUrl(const std::string& gatewayAddress, const char* segment) {
  // One allocation: this runs for every request.
  const std::string_view path(kApiPath);
  const std::string_view name(segment);
  std::string url;
  url.reserve(gatewayAddress.size() + path.size() + name.size());
  url.append(gatewayAddress).append(path).append(name);
  return url;
}

std::string CredentialParameters(const std::string& username, const std::string& password) {
  return "username=" + FormEncode(username) + Pair("password", password);
}

std::string SendParameters(const std::string& senderNumber, const std::string& numbers, TDateTime sendOn,
                           std::int32_t sendType, const std::string& yourMessageIds, const std::string& message) {
  return Pair("senderNumber", senderNumber) + Pair("numbers", numbers) + Pair("sendOn", WireDateTime(sendOn)) +
         Pair("sendType", WireInteger(sendType)) + Pair("yourMessageIds", yourMessageIds) + Pair("message", message);
}

std::string DateWindowParameters(TDateTime startDate, TDateTime endDate) {
  return Pair("startDate", WireDateTime(startDate)) + Pair("endDate", WireDateTime(endDate));
}

std::string DeliveryParameters(const std::string& zelIds) { return Pair("zelIds", zelIds); }

HttpRequest MakeHttpRequest(std::string path, std::string postData, TSendMethod method,
                            const TransportOptions& options, bool mayRepeat) {
  HttpRequest request;
  request.method = method;
  request.options = options;
  request.mayRepeat = mayRepeat;
  if (method == TSendMethod::Post) {
    request.url = std::move(path);
    request.body = std::move(postData);
  } else {
    request.url = postData.empty() ? std::move(path) : std::move(path) + "?" + postData;
  }
  return request;
}

std::string WithPasswordHidden(const std::string& postData) {
  std::string shown;
  std::size_t start = 0;
  while (start <= postData.size()) {
    const std::size_t end = std::min(postData.find('&', start), postData.size());
    const std::string_view pair(postData.data() + start, end - start);
    if (!shown.empty() || start > 0) shown += '&';
    shown += pair.rfind("password=", 0) == 0 ? std::string_view("password=***") : pair;
    start = end + 1;
  }
  return shown;
}

std::string WithoutParameters(std::string reason, const std::string& postData) {
  if (postData.empty()) return reason;
  for (auto at = reason.find(postData); at != std::string::npos; at = reason.find(postData)) {
    reason.replace(at, postData.size(), "<parameters>");
  }
  return reason;
}

void HideEchoedPassword(std::string& answer, const std::string& postData) {
  if (answer.find(kPasswordKey) == std::string::npos) return;
  std::size_t start = 0;
  while (start < postData.size()) {
    const std::size_t end = std::min(postData.find('&', start), postData.size());
    const std::string_view pair(postData.data() + start, end - start);
    if (pair.size() > kPasswordKey.size() && pair.rfind(kPasswordKey, 0) == 0) {
      const std::string hidden = std::string(kPasswordKey) + "***";
      ReplaceAll(answer, std::string(pair), hidden);
      ReplaceAll(answer, std::string(kPasswordKey) + FormDecoded(pair.substr(kPasswordKey.size())), hidden);
    }
    start = end + 1;
  }
}

}  // namespace zelsms::detail
