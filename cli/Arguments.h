// What the command line says, once parsed: the options every command shares and each
// command's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BatchArguments.h"

namespace zelsms::cli {

struct GlobalOptions {
  std::string gateway;  // empty: from the environment, the config file, or built in
  std::string user;     // empty: from the environment or the config file
  std::string method;   // "get" or "post"; empty: from the config file, else post
  double timeout = 0;   // seconds for each exchange; 0: the library's bounds
  bool passwordStdin = false;
  bool json = false;
  bool verbose = false;
};

struct Arguments {
  GlobalOptions global;
  // send
  std::string sender;
  std::string to;
  std::string at = "now";
  std::int32_t type = 1;
  std::string ids;
  bool ptp = false;
  bool dryRun = false;
  // send and count
  std::string message;
  // inbox and inbox-reset
  std::string since;
  std::string until;
  // delivery
  std::vector<std::string> zelIds;
  // batch and batch-report, each with options of its own
  BatchArguments batch;
  BatchReportArguments batchReport;
};

}  // namespace zelsms::cli
