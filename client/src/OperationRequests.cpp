/*
 * Builds the pieces of a gateway request as strings and packs them into an HttpRequest.
 * CredentialParameters yields the start of the parameter string, with no leading '&'; the other
 * parameter builders begin with one, so they can be appended in turn but not put first.
 * MakeHttpRequest then decides by method where that string travels. The last two functions deal
 * with showing it: one masks the password, the other cuts the whole string out of an error text.
 */
#include "OperationRequests.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "WireFormat.h"
#include "zelsms/FormEncoding.h"

namespace zelsms::detail {
namespace {

constexpr const char* kApiPath = "/fa/publicapi/";

}  // namespace

std::string Pair(const char* key, const std::string& value) {
  // The key goes out as given and only the value is encoded, so a '&' inside a value cannot start
  // a new pair: "a&b" under "numbers" becomes "&numbers=a%26b".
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
    // Without parameters the '?' is left off too.
    request.url = postData.empty() ? std::move(path) : std::move(path) + "?" + postData;
  }
  return request;
}

std::string WithPasswordHidden(const std::string& postData) {
  std::string shown;
  std::size_t start = 0;
  // The `<=` lets a trailing '&' survive: for "a=1&" start reaches 4, the size, and one last empty
  // pair adds the '&'. When no '&' is left, start moves past the size and the loop ends.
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
  // An empty search text is found at every position, so the loop below would never end.
  if (postData.empty()) return reason;
  for (auto at = reason.find(postData); at != std::string::npos; at = reason.find(postData)) {
    reason.replace(at, postData.size(), "<parameters>");
  }
  return reason;
}

}  // namespace zelsms::detail
