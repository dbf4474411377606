// Where `zelsms serve --listen` takes scrapes and health checks: "PORT" or ":PORT" (this
// machine's loopback, 127.0.0.1), "A.B.C.D:PORT" or "[IPv6]:PORT". Addresses are IP literals
// only, so that the listener never depends on a name look-up; an address beyond loopback is
// taken only when it is written out, never as a default.
#pragma once

#include <optional>
#include <string>

namespace zelsms::cli {

struct ListenAddress {
  std::string host;  // an IP literal, without brackets
  int port = 0;      // 0: one the system picks
  bool loopback = true;
};

// The address `text` names, or nothing when it is not one of the forms above (a name, a port
// out of 0..65535, a blank). Does not depend on the locale.
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(const std::string& text);

// "127.0.0.1:9187", "[::1]:9187": the form a URL and a log line take.
[[nodiscard]] std::string ShownListenAddress(const ListenAddress& address);

}  // namespace zelsms::cli
