#include "ServeListen.h"

#include <arpa/inet.h>

#include <iostream>

#include "Failure.h"

namespace zelsms::cli {
namespace {

class Silent final : public ServeListener {
 public:
  batch::OutboxObserver& Observer() override { return _observer; }

 private:
  batch::OutboxObserver _observer;
};

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress address;
  const std::size_t colon = text.rfind(':');
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (colon != std::string::npos) address.host = text.substr(0, colon);
  in_addr parsed{};
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long number = digits ? std::stoul(port) : 0;
  if (!digits || number < 1 || number > 65535 || inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
    throw Failure(kUsage, "--listen takes PORT or ADDRESS:PORT, the address as IPv4 digits, not \"" + text + "\"");
  }
  address.port = static_cast<std::uint16_t>(number);
  return address;
}

// The listener proper (the HTTP side of /metrics and /healthz) is not part of this build
// yet: the address is checked, and the service runs without it.
std::unique_ptr<ServeListener> StartServeListener(const std::optional<ListenAddress>& address, batch::Outbox&) {
  if (address) std::cerr << "zelsms: serve: --listen is not served by this build; going on without it\n";
  return std::make_unique<Silent>();
}

}  // namespace zelsms::cli
