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
  // user:password@ ends at the last @ of all: a password written with a raw / ? or # in it
  // (which no client takes) must not be read as the path, and kept. A gateway's address has
  // no @ of its own past its host.
  const std::size_t at = gateway.rfind('@');
  const std::size_t from = at != std::string::npos && at >= host ? at + 1 : host;
  const std::size_t path = std::min(gateway.find_first_of("/?#", from), gateway.size());
  std::string key = Lower(gateway.substr(0, host)) + Lower(gateway.substr(from, path - from));
  const std::size_t authority = key.size();
  key += gateway.substr(path);
  while (key.size() > authority && key.back() == '/') key.pop_back();
  return key;
}

Account AccountKey(const Account& account) { return {GatewayKey(account.gateway), account.user}; }

}  // namespace zelsms::batch
