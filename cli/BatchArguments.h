// The options of zelsms batch, batch-track and batch-report, as parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelsms::cli {

// batch-track's, and batch's after --track: durations as Duration.h reads them.
struct TrackArguments {
  bool watch = false;
  std::string every = "30s";
  std::string giveUpAfter = "72h";
  std::size_t idsPerRequest = 100;
};

struct BatchArguments {
  std::string file;
  std::string journal;  // empty: the engine's default, beside the file; or a postgresql:// URI
  std::string campaign;  // in a database; empty: the file's base name
  std::string pgSchema = "zelsms";
  // Not given: from the journal on a resume; else no default sender, and a group send.
  std::optional<std::string> sender;
  std::optional<bool> ptp;
  bool dryRun = false;
  std::size_t parallel = 4;
  // Not given: the journal's on a resume. 0: no limit.
  std::optional<double> rate;  // sends a second over all workers
  bool skipBad = false;
  bool resendUnknown = false;
  int lease = 30;  // seconds: a sender's lease on a campaign in a database
  bool withoutJournal = false;  // benchmarks only: what the journal costs
  std::string templateFile;  // empty: each row's own message
  std::optional<bool> allowEmpty;
  std::vector<std::string> exclude;
  std::optional<std::string> region;
  std::optional<std::string> numbers;
  // HH:MM-HH:MM, or "always": any hour. Not given: the journal's on a resume.
  std::optional<std::string> window;
  bool noWait = false;
  double deferredWait = 300;    // seconds before rows deferred for a while go again; 0: next run
  bool track = false;           // then track the sent rows, with `tracking`
  TrackArguments tracking;
};

struct BatchTrackArguments {
  std::string journal;
  std::string campaign;
  std::string pgSchema = "zelsms";
  TrackArguments tracking;
};

struct BatchReportArguments {
  std::string journal;
  std::string campaign;
  std::string pgSchema = "zelsms";
  bool csv = false;
  bool toCheck = false;  // with --csv: only the rows to look at
  std::string html;      // a file for the HTML page, "-" for standard output; empty: none
};

}  // namespace zelsms::cli
