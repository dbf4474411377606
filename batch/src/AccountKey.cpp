#include "AccountKey.h"

#include <algorithm>
#include <cctype>

namespace zelsms::batch {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string GatewayKey(const std::string& gateway) {
  const std::size_t scheme = gateway.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t path = std::min(gateway.find_first_of("/?#", host), gateway.size());
  // user:password@ ends at the last @ before the path.
  const std::size_t at = gateway.rfind('@', path);
  const std::size_t from = at != std::string::npos && at >= host && at < path ? at + 1 : host;
  std::string key = Lower(gateway.substr(0, host)) + Lower(gateway.substr(from, path - from));
  const std::size_t authority = key.size();
  key += gateway.substr(path);
  while (key.size() > authority && key.back() == '/') key.pop_back();
  return key;
}

Account AccountKey(const Account& account) { return {GatewayKey(account.gateway), account.user}; }

}  // namespace zelsms::batch
