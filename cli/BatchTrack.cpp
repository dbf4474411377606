#include "BatchTrack.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include <zelsms/batch/GatewayDelivery.h>
#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Track.h>

#include "Duration.h"
#include "EngineErrors.h"
#include "Failure.h"
#include "JournalOptions.h"
#include "StopSignals.h"
#include "Session.h"
#include "Summary.h"

namespace zelsms::cli {
namespace {

// Singular for exactly one: 0 gives "0 ids", 1 gives "1 id".
std::string Ids(std::size_t n) { return std::to_string(n) + (n == 1 ? " id" : " ids"); }

// Each pass on standard error, so that a watch shows it is alive and a script's standard
// output holds the summary alone.
class PassLines : public batch::TrackObserver {
 public:
  explicit PassLines(std::ostream& err) : _err(err) {}
  void Passed(const batch::PassSummary& pass) override {
    _err << "zelsms: asked about " << Ids(pass.asked) << " in " << pass.requests
         << (pass.requests == 1 ? " request" : " requests") << ": " << pass.changed << " changed, " << pass.open
         << " not final yet\n";
  }
  void NotAnswered(const std::string& why, std::chrono::milliseconds retryIn) override {
    _err << "zelsms: " << why << "; asking again in " << ShownDuration(retryIn) << '\n';
  }

 private:
  std::ostream& _err;
};

}  // namespace

batch::DeliveryCounts TrackJournal(const Console& console, const TrackArguments& a, const std::string& journal,
                                   const std::string& campaign, const std::string& schema, Session& session,
                                   const StopSignals& signals, bool& stopped) {
  batch::TrackPlan plan;
  plan.journal = journal;
  plan.campaign = campaign;
  plan.pgSchema = schema;
  plan.watch = a.watch;
  plan.every = *ParseDuration(a.every);
  plan.giveUpAfter = *ParseDuration(a.giveUpAfter);
  plan.idsPerRequest = a.idsPerRequest;
  batch::GatewayDelivery source(session.Client());
  PassLines lines(console.err);
  const batch::TrackResult result = Engine([&] { return batch::Track(plan, source, signals.Token(), lines); });
  stopped = result.stopped;
  if (stopped) console.err << "zelsms: stopped; run batch-track again to go on\n";
  return result.counts;
}

int BatchTrack(const Console& console, const Arguments& arguments) {
  const BatchTrackArguments& a = arguments.batchTrack;
  if (batch::IsDatabaseJournal(a.journal) && a.campaign.empty()) {
    throw Failure(kUsage, "a journal in PostgreSQL holds many campaigns: name one with --campaign");
  }
  Session session(console, arguments.global, true);
  const StopSignals signals;
  bool stopped = false;
  const batch::DeliveryCounts delivery =
      TrackJournal(console, a.tracking, a.journal, a.campaign, a.pgSchema, session, signals, stopped);
  const batch::Counts counts =
      Engine([&] { return batch::JournalReport(a.journal, a.campaign, a.pgSchema).Totals(); });
  PrintSummary(console, arguments.global, counts, &delivery);
  return stopped ? kInterrupted : kSucceeded;
}

void TrackOptions(CLI::App& command, TrackArguments& a, CLI::Option* needs) {
  // Hands the option back either way, so calls can be chained. With batch's --track as `needs`,
  // --every needs both --watch and --track; with null it needs --watch alone.
  const auto need = [needs](CLI::Option* option) { return needs ? option->needs(needs) : option; };
  CLI::Option* watch = need(command.add_flag(
      "--watch", a.watch, "keep asking until every sent row is final or given up on (expired)"));
  need(command.add_option("--every", a.every, "with --watch, how often to ask (seconds, or a number with s, m, h, d); "
                                              "longer while nothing changes")
           ->check(DurationText())
           ->type_name("DURATION")
           ->needs(watch)
           ->capture_default_str());
  need(command.add_option("--give-up-after", a.giveUpAfter,
                          "a message not final this long after its send is marked expired and no longer asked about")
           ->check(DurationText())
           ->type_name("DURATION")
           ->capture_default_str());
  need(command.add_option("--ids-per-request", a.idsPerRequest, "gateway ids asked about in one request")
           ->check(CLI::Range(std::size_t{1}, batch::kMaxIdsPerRequest))
           ->capture_default_str());
}

void BatchTrackOptions(CLI::App& command, Arguments& arguments) {
  BatchTrackArguments& a = arguments.batchTrack;
  command.add_option("JOURNAL", a.journal, "the journal a batch wrote: a file, or a postgresql:// URI")
      ->required()
      ->check(JournalCheck());
  DatabaseOptions(command, a.campaign, a.pgSchema, "the campaign, in a PostgreSQL journal (needed there)");
  TrackOptions(command, a.tracking, nullptr);
}

}  // namespace zelsms::cli
