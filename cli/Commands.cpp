#include "Commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include <zelsms/Answers.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/MessageLength.h>
#include <zelsms/batch/Track.h>

#include "BatchCommand.h"
#include "BatchTrack.h"
#include "DeliveryFollow.h"
#include "Duration.h"
#include "Failure.h"
#include "GatewayDate.h"
#include "InboxFollow.h"
#include "Input.h"
#include "OptionChecks.h"
#include "Printable.h"
#include "ReceivedMessageText.h"
#include "ServeCommand.h"
#include "Session.h"
#include "ShownDate.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;

void Print(const Console& c, const json& document) {
  c.out << JsonForTerminal(document.dump(-1, ' ', false, json::error_handler_t::replace)) << '\n';
}

// One JSON document with --json, else one line of text.
void Show(const Console& c, const GlobalOptions& g, const json& document, const std::string& text) {
  if (g.json) {
    Print(c, document);
  } else {
    c.out << text << '\n';
  }
}

// An empty name means a value that has no known name. It becomes null in JSON, and the number
// printed beside it still tells what came back.
json NameOrNull(std::string_view name) { return name.empty() ? json(nullptr) : json(name); }

// A query that answers one integer, or one date-time, under `key` in JSON.
int ShowInteger(const Console& c, const GlobalOptions& g, const char* key, std::int32_t (ZelSmsClass::*query)()) {
  Session session(c, g, true);
  const std::int32_t value = session.Converted([&] { return (session.Client().*query)(); });
  Show(c, g, {{key, value}}, std::to_string(value));
  return kSucceeded;
}

int ShowDateTime(const Console& c, const GlobalOptions& g, const char* key, TDateTime (ZelSmsClass::*query)()) {
  Session session(c, g, true);
  const TDateTime value = GatewayDateTime(session, query);
  Show(c, g, {{key, IsoDateTime(value)}}, ShownDateTime(value));
  return kSucceeded;
}

int Credit(const Console& c, const GlobalOptions& g, const NoOptions&) {
  return ShowInteger(c, g, "credit", &ZelSmsClass::GetCredit); }
int DiscountCredit(const Console& c, const GlobalOptions& g, const NoOptions&) {
  return ShowInteger(c, g, "discountCredit", &ZelSmsClass::GetDiscountCredit);
}
int Expiry(const Console& c, const GlobalOptions& g, const NoOptions&) {
  return ShowDateTime(c, g, "panelExpireDate", &ZelSmsClass::GetPanelExpireDate);
}
int ServerTime(const Console& c, const GlobalOptions& g, const NoOptions&) {
  return ShowDateTime(c, g, "serverTime", &ZelSmsClass::GetServertime);
}

json LengthJson(const MessageLength& length) {
  return {{"encoding", Name(length.encoding)},  {"units", length.units},
          {"segments", length.segments},         {"unitsPerSegment", length.unitsPerSegment},
          {"unitsLeft", length.unitsLeft}};
}

// With 2 segments, 200 units and 106 left, this reads "2 parts, ", the encoding's name, then ",
// 200 units, 106 left in the last part".
std::string LengthText(const MessageLength& length) {
  return std::to_string(length.segments) + (length.segments == 1 ? " part, " : " parts, ") + Name(length.encoding) +
         ", " + std::to_string(length.units) + " units, " + std::to_string(length.unitsLeft) + " left in the last part";
}

int DryRun(const Console& c, const GlobalOptions& g, const RequestRecord& request, const MessageLength& length) {
  const char* method = request.method == TSendMethod::Get ? "GET" : "POST";
  if (g.json) {
    Print(c, {{"dryRun", true}, {"method", method}, {"url", request.url}, {"parameters", request.parameters},
           {"length", LengthJson(length)}});
  } else {
    c.out << "would send: " << method << ' ' << request.url << '\n'
          << "parameters: " << request.parameters << '\n'
          << "length: " << LengthText(length) << '\n';
  }
  return kSucceeded;
}

int Send(const Console& c, const GlobalOptions& g, const SendOptions& a) {
  const std::string message = ReadMessage(a.message, c.in);
  const TDateTime at = ParseWhen(a.at, "--at");
  const MessageLength length = MeasureMessage(message);
  Session session(c, g, !a.dryRun);
  if (a.dryRun) session.HoldBack();
  ZelSmsClass& client = session.Client();
  const std::string answer = a.ptp ? client.PtpSms(a.sender, a.to, at, a.type, a.ids, message)
                                   : client.GroupSms(a.sender, a.to, at, a.type, a.ids, message);
  if (a.dryRun && session.HeldBack()) return DryRun(c, g, *session.HeldBack(), length);

  const ReturnSmsResult result = session.Read(answer, ParseSendResult);
  const std::string_view name = NameOf(result.Status);
  const int status = static_cast<int>(result.Status);
  if (g.json) {
    Print(c, {{"status", status}, {"statusName", NameOrNull(name)}, {"id", result.Id},
           {"warningMessage", result.WarningMessage}, {"zelIds", result.ZelIds}, {"segments", length.segments},
           {"encoding", Name(length.encoding)}});
  } else {
    const std::string ids = JoinZelIds(result.ZelIds);
    c.out << (name.empty() ? std::to_string(status) : std::string(name)) << " id=" << Printable(result.Id)
          << " zelIds=" << ids
          << " parts=" << length.segments << " encoding=" << Name(length.encoding) << '\n';
  }
  if (result.Status == TSmsReturn::tsSuccessful) return kSucceeded;
  c.err << "zelsms: the gateway refused the message: "
        << (name.empty() ? "status " + std::to_string(status) + ", which names no known result"
                             : std::string(name) + " (" + std::string(DescriptionOf(result.Status)) + ")")
        << '\n';
  return kRefused;
}

int Inbox(const Console& c, const GlobalOptions& g, const InboxOptions& a) {
  if (a.follow) return FollowInbox(c, g, a);
  if (a.since.empty() || a.until.empty()) {
    throw Failure(kUsage, std::string(a.since.empty() ? "--since" : "--until") + " is required without --follow");
  }
  const TDateTime since = ParseWhen(a.since, "--since");
  const TDateTime until = ParseWhen(a.until, "--until", DayEdge::End);
  Session session(c, g, true);
  const auto messages = GatewayReceivedMessages(session, session.Client().GetReceiveSms(since, until));
  if (g.json) {
    json list = json::array();
    for (const GetReceiveSmsModel& m : messages) list.push_back(ReceivedMessageJson(m));
    Print(c, list);
    return kSucceeded;
  }
  c.out << kReceivedColumns << '\n';
  for (const GetReceiveSmsModel& m : messages) c.out << ReceivedMessageLine(m) << '\n';
  return kSucceeded;
}

int InboxReset(const Console& c, const GlobalOptions& g, const DateWindowOptions& a) {
  const TDateTime since = ParseWhen(a.since, "--since");
  const TDateTime until = ParseWhen(a.until, "--until", DayEdge::End);
  Session session(c, g, true);
  const bool reset = session.Client().ResetReceiveSmsVisitedStatus(since, until);
  if (!reset) session.FailIfNoAnswer();
  Show(c, g, {{"reset", reset}}, (reset ? "true" : "false"));
  if (!reset) c.err << "zelsms: the gateway did not answer True\n";
  return reset ? kSucceeded : kRefused;
}

int Delivery(const Console& c, const GlobalOptions& g, const DeliveryOptions& a) {
  const std::vector<std::int64_t> ids = ParseZelIds(a.zelIds);
  if (a.follow) return FollowDelivery(c, g, a, ids);
  std::string joined;
  for (const std::int64_t id : ids) joined += (joined.empty() ? "" : ",") + std::to_string(id);
  Session session(c, g, true);
  const auto states = session.Read(session.Client().GetSmsDelivery(joined), ParseDeliveryStates);
  if (const auto mismatch = batch::StateCountMismatch(states.size(), ids.size())) throw Failure(kUnreadable, *mismatch);
  json list = json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string_view name = NameOf(static_cast<TSmsStatus>(states[i].value));
    if (g.json) {
      list.push_back({{"zelId", ids[i]}, {"status", states[i].value}, {"statusName", NameOrNull(name)}});
    } else {
      c.out << ids[i] << ' ' << (name.empty() ? std::to_string(states[i].value) : std::string(name)) << '\n';
    }
  }
  if (g.json) Print(c, list);
  return kSucceeded;
}

void MessageOption(CLI::App& command, std::string& message) {
  command.add_option("MESSAGE", message, "the text (UTF-8), or - for all of standard input")->required();
}

void DeclareCount(CLI::App& command, CountOptions& a) { MessageOption(command, a.message); }

int Count(const Console& c, const GlobalOptions& g, const CountOptions& a) {
  const MessageLength length = MeasureMessage(ReadMessage(a.message, c.in));
  Show(c, g, LengthJson(length), LengthText(length));
  return kSucceeded;
}

// Declares nothing; it gives commands without options the shape that Define asks for.
void DeclareNone(CLI::App&, NoOptions&) {}

void DeclareSend(CLI::App& command, SendOptions& a) {
  command.add_option("--sender", a.sender, "the account's sender number")->required();
  command.add_option("--to", a.to, "the recipients, comma separated")->required();
  command.add_option("--at", a.at, "when it is to go out: YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM] or now")
      ->capture_default_str();
  // The bounds are those of a signed 32-bit integer, so a larger number is refused while parsing.
  command.add_option("--type", a.type, "the gateway's send type")
      ->check(WholeNumber("a whole number (the gateway's send type)", INT32_MIN, INT32_MAX))
      ->capture_default_str();
  command.add_option("--ids", a.ids, "your own ids for the messages, comma separated, one per recipient");
  command.add_flag("--ptp", a.ptp, "point to point (PtpSms) instead of a group send (GroupSms)");
  command.add_flag("--dry-run", a.dryRun, "print the request and the message's length, and send nothing");
  MessageOption(command, a.message);
}

void DeclareDateWindow(CLI::App& command, DateWindowOptions& a) {
  command.add_option("--since", a.since, "from: YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM] or now")->required();
  command.add_option("--until", a.until, "to (a date alone: to its end): YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM] or now")
      ->required();
}

void DeclareInbox(CLI::App& command, InboxOptions& a) {
  // The options below refer to this one: --every, --overlap, --state and --reset are usage errors
  // without it, and --until is one with it. --since is not marked required, because Inbox decides
  // that once it knows whether --follow was given.
  CLI::Option* follow =
      command.add_flag("--follow", a.follow, "keep running, printing each message once as it arrives (one JSON "
                                             "object a line with --json)");
  command.add_option("--since", a.since,
                     "from: YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM] or now (with --follow: default now, less "
                     "--overlap)");
  command.add_option("--until", a.until, "to (a date alone: to its end): YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z|+HH:MM] or now")
      ->excludes(follow);
  command.add_option("--every", a.every, "how often to ask (seconds, or a number with s, m, h, d)")
      ->check(DurationText())
      ->type_name("DURATION")
      ->needs(follow)
      ->capture_default_str();
  command.add_option("--overlap", a.overlap,
                     "how far each window reaches back past the last one and ahead of this clock, "
                     "for a gateway whose clock disagrees")
      ->check(DurationText())
      ->type_name("DURATION")
      ->needs(follow)
      ->capture_default_str();
  command.add_option("--state", a.state, "a file that keeps what was printed, for a restart")
      ->type_name("FILE")
      ->needs(follow);
  command.add_flag("--reset", a.reset, "reset the visited status of each window once it is printed")
      ->needs(follow);
}

void DeclareDelivery(CLI::App& command, DeliveryOptions& a) {
  command.add_option("ID", a.zelIds, "gateway ids, as arguments or comma separated")->required();
  // --every and --give-up-after only make sense for repeated asking, so both need this flag.
  CLI::Option* follow = command.add_flag(
      "--follow", a.follow, "keep asking, printing each state change once, until every state is final");
  command.add_option("--every", a.every, "how often to ask (seconds, or a number with s, m, h, d)")
      ->check(DurationText())
      ->type_name("DURATION")
      ->needs(follow)
      ->capture_default_str();
  command.add_option("--give-up-after", a.giveUpAfter, "stop asking this long after the start")
      ->check(DurationText())
      ->type_name("DURATION")
      ->needs(follow)
      ->capture_default_str();
}

// A command's options live as long as the parse and the run: CLI11 writes into them while
// parsing, the command reads them after.
template <typename Options, void (*Declare)(CLI::App&, Options&),
          int (*Run)(const Console&, const GlobalOptions&, const Options&)>
CommandRunner Define(CLI::App& command, const GlobalOptions& global) {
  auto options = std::make_shared<Options>();
  Declare(command, *options);
  return [options, &global](const Console& console) { return Run(console, global, *options); };
}

// batch, batch-track and batch-report read one struct that holds the shared options too.
template <void (*Declare)(CLI::App&, Arguments&), int (*Run)(const Console&, const Arguments&)>
CommandRunner DefineWithShared(CLI::App& command, const GlobalOptions& global) {
  auto options = std::make_shared<Arguments>();
  Declare(command, *options);
  return [options, &global](const Console& console) {
    options->global = global;
    return Run(console, *options);
  };
}

constexpr CommandRow kCommands[] = {
    {"credit", "the account's credit", Account::Used, Define<NoOptions, DeclareNone, Credit>},
    {"discount-credit", "the account's discount credit", Account::Used, Define<NoOptions, DeclareNone, DiscountCredit>},
    {"expiry", "the date the account's panel expires", Account::Used, Define<NoOptions, DeclareNone, Expiry>},
    {"server-time", "the gateway's clock", Account::Used, Define<NoOptions, DeclareNone, ServerTime>},
    {"send", "send a message to a group, or point to point with --ptp", Account::Used, Define<SendOptions, DeclareSend, Send>},
    {"inbox", "messages received between two dates, or with --follow as they arrive", Account::Used,
     Define<InboxOptions, DeclareInbox, Inbox>},
    {"inbox-reset", "reset the visited status of the messages received between two dates", Account::Used,
     Define<DateWindowOptions, DeclareDateWindow, InboxReset>},
    {"delivery", "the delivery state of sent messages, by their gateway ids; with --follow until final", Account::Used,
     Define<DeliveryOptions, DeclareDelivery, Delivery>},
    {"count", "how many SMS parts a message costs (sends nothing)", Account::Unused, Define<CountOptions, DeclareCount, Count>},
    {"batch", "send every row of a CSV file, with a journal that a second run resumes from", Account::Used,
     DefineWithShared<BatchOptions, Batch>},
    {"batch-track", "ask how far each sent row of a batch got (delivery), and record it in its journal", Account::Used,
     DefineWithShared<BatchTrackOptions, BatchTrack>},
    {"batch-report", "what a batch journal holds: counts and deliveries, or with --csv every row", Account::Unused,
     DefineWithShared<BatchReportOptions, BatchReport>},
    {"serve", "send what applications insert into the outbox table (zelsms_outbox), and write back what became of it",
     Account::Used, Define<ServeOptions, DeclareServe, Serve>},
};

}  // namespace

const CommandRow* CommandTable(std::size_t& count) {
  // The array's size is known only in this file, so it travels beside the pointer.
  count = std::size(kCommands);
  return kCommands;
}

}  // namespace zelsms::cli
