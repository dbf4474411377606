// The options of zelsms batch and zelsms batch-report, as parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelsms::cli {

struct BatchArguments {
  std::string file;
  std::string journal;  // empty: the engine's default, beside the file
  // Not given: from the journal on a resume; else no default sender, and a group send.
  std::optional<std::string> sender;
  std::optional<bool> ptp;
  bool dryRun = false;
  std::size_t parallel = 4;
  double rate = 0;  // sends a second over all workers; 0: no limit
  bool skipBad = false;
  bool resendUnknown = false;
  bool withoutJournal = false;  // benchmarks only: what the journal costs
  std::string templateFile;  // empty: each row's own message
  std::optional<bool> allowEmpty;
  std::vector<std::string> exclude;
  std::optional<std::string> region;
  std::optional<std::string> numbers;
  std::string window;  // HH:MM-HH:MM; empty: any hour
  bool noWait = false;
  double deferredWait = 300;    // seconds before rows deferred for a while go again; 0: next run
};

struct BatchReportArguments {
  std::string journal;
  bool csv = false;
};

}  // namespace zelsms::cli
