// What the command line says, once parsed: the options every command shares, and one struct
// of its own options for each command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BatchArguments.h"

namespace zelsms::cli {

// The longest --timeout: a day, far past any exchange, and well within what a time-out in
// milliseconds can hold.
inline constexpr int kMaxTimeoutSeconds = 86'400;

struct GlobalOptions {
  std::string gateway;  // empty: from the environment, the config file, or built in
  std::string user;     // empty: from the environment or the config file
  std::string method;   // "get" or "post"; empty: from the config file, else post
  std::string gatewayLocale;  // whose regional settings the gateway's dates are read under; empty: see Session
  double timeout = 0;   // seconds for each exchange; 0: the library's bounds
  bool passwordStdin = false;
  bool json = false;
  bool verbose = false;
};

// credit, discount-credit, expiry and server-time.
struct NoOptions {};

struct SendOptions {
  std::string sender;
  std::string to;
  std::string at = "now";
  std::int32_t type = 1;
  std::string ids;
  bool ptp = false;
  bool dryRun = false;
  std::string message;
};

struct CountOptions {
  std::string message;
};

// inbox and inbox-reset.
struct DateWindowOptions {
  std::string since;
  std::string until;
};

struct InboxOptions : DateWindowOptions {
  bool follow = false;
  std::string every = "10s";    // a duration (Duration.h), checked while parsing
  std::string overlap = "2m";
  std::string state;            // empty: nothing kept across runs
  bool reset = false;
};

struct DeliveryOptions {
  std::vector<std::string> zelIds;
  bool follow = false;
  std::string every = "30s";
  std::string giveUpAfter = "72h";
};

// batch, batch-track and batch-report, whose code reads the shared options beside their own.
struct Arguments {
  GlobalOptions global;
  BatchArguments batch;
  BatchReportArguments batchReport;
  BatchTrackArguments batchTrack;
};

}  // namespace zelsms::cli
