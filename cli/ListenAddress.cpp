/*
 * Splits the text at its last colon, checks the port through PortOf, then lets inet_pton judge the
 * host. Brackets choose between IPv6 and IPv4, and the loopback flag comes from the parsed bytes,
 * not the spelling.
 */
#include "ListenAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zelsms::cli {
namespace {

// Five characters hold at most 99999, so the range test below decides, not an overflow. Requiring
// the parse to end at the text's end refuses "80x".
std::optional<int> PortOf(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string portText;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    address.host = "127.0.0.1";
    portText = text;
  } else {
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.host.empty()) address.host = "127.0.0.1";
  }
  const auto port = PortOf(portText);
  if (!port) return std::nullopt;
  address.port = *port;

  const bool bracketed = address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']';
  if (bracketed) {
    address.host = address.host.substr(1, address.host.size() - 2);
    in6_addr six{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &six) != 1) return std::nullopt;
    address.loopback = IN6_IS_ADDR_LOOPBACK(&six);
    return address;
  }
  in_addr four{};
  // inet_pton takes only the dotted quad, not inet_aton's "127.1" or hexadecimal forms.
  if (::inet_pton(AF_INET, address.host.c_str(), &four) != 1) return std::nullopt;
  address.loopback = (ntohl(four.s_addr) >> 24) == 127;
  return address;
}

std::string ShownListenAddress(const ListenAddress& address) {
  // The host is kept without brackets, so a colon in it means IPv6.
  const bool six = address.host.find(':') != std::string::npos;
  return (six ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace zelsms::cli
