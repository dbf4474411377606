// Run inside a private network namespace (unshare -n), where no name query can leave the
// machine: a gateway name that does not resolve must end like any other failed exchange.
#include <cstdlib>
#include <iostream>

#include "zelsms/Zelsms.h"

int main() {
  zelsms::ZelSmsClass client("user", "s3cret", zelsms::TSendMethod::Get, "http://gateway.zelsms.invalid");
  zelsms::TransportOptions options;
  options.connectTimeout = std::chrono::milliseconds(3000);
  options.totalTimeout = std::chrono::milliseconds(5000);
  client.SetTransportOptions(options);

  const std::string text = client.GetSmsDelivery("1");
  const std::string reason = client.LastTransportError();
  bool raised = false;
  try {
    (void)client.GetCredit();
  } catch (const zelsms::ConvertError& error) {
    raised = std::string(error.what()) == "'' is not a valid integer value";
  }
  const bool ok = text.empty() && !reason.empty() && reason.find("s3cret") == std::string::npos && raised;
  std::cout << (ok ? "unresolvable name: empty text, reason: " : "unexpected: ") << reason << "\n";
  return ok ? 0 : 1;
}
