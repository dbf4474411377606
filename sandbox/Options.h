// The sandbox's command line and environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Account.h"
#include "Gateway.h"

namespace zelsms::sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free one
  AccountSettings account;
  bool passwordGiven = false;  // set by the caller rather than the demo default
  bool allowRemote = false;    // listening on an address other machines reach was asked for
  bool keepAlive = false;
  std::chrono::milliseconds receiveEvery{0};  // 0: no message is added on a timer
  GatewayRules rules;
  std::string tlsCertificate;  // both set, or neither
  std::string tlsKey;
};

// Reads the arguments (and ZELSMS_SANDBOX_USERNAME / ZELSMS_SANDBOX_PASSWORD, which the
// arguments override). Gives nothing, with the reason in `error`, for a bad command line;
// `error` is "help" when --help was asked for.
[[nodiscard]] std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

[[nodiscard]] const char* Usage();

// 127.0.0.0/8, ::1 or "localhost": only this machine can connect.
[[nodiscard]] bool IsLoopback(const std::string& host);

}  // namespace zelsms::sandbox
