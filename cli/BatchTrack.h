// zelsms batch-track: asks the gateway how far each sent row of a batch journal got (its
// delivery states), and records it in the journal; with --watch until every row is final or
// given up on. Also the tracking that batch --track runs after its send.
#pragma once

#include <string>

#include <zelsms/batch/Delivery.h>

#include "Arguments.h"
#include "Console.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zelsms::cli {

class Session;
class StopSignals;

int BatchTrack(const Console& console, const Arguments& arguments);
void BatchTrackOptions(CLI::App& command, Arguments& arguments);

// The options batch-track and batch --track share; `needs`, when given, is the option they
// need (batch's --track).
void TrackOptions(CLI::App& command, TrackArguments& a, CLI::Option* needs);

// Tracks `journal` (with its campaign and schema, in PostgreSQL) through `session`, a line on
// the console's standard error for each pass; the roll-up at the end, and whether Ctrl-C or SIGTERM (taken
// by `signals`) stopped it. Throws Failure.
[[nodiscard]] batch::DeliveryCounts TrackJournal(const Console& console, const TrackArguments& a,
                                                 const std::string& journal, const std::string& campaign,
                                                 const std::string& schema, Session& session,
                                                 const StopSignals& signals, bool& stopped);

}  // namespace zelsms::cli
