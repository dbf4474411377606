#include "Commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <zelsms/Answers.h>
#include <zelsms/DateTimeText.h>
#include <zelsms/IsoDateTime.h>
#include <zelsms/MessageLength.h>

#include "BatchCommand.h"
#include "Failure.h"
#include "Input.h"
#include "Session.h"

namespace zelsms::cli {
namespace {

using json = nlohmann::ordered_json;

void Print(const json& document) {
  std::cout << document.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// One JSON document with --json, else one line of text.
void Show(const Arguments& a, const json& document, const std::string& text) {
  if (a.global.json) {
    Print(document);
  } else {
    std::cout << text << '\n';
  }
}

json NameOrNull(const char* name) { return name != nullptr ? json(name) : json(nullptr); }

// A query that answers one integer, or one date-time, under `key` in JSON.
int ShowInteger(const Arguments& a, const char* key, std::int32_t (ZelSmsClass::*query)()) {
  Session session(a.global, true);
  const std::int32_t value = session.Converted([&] { return (session.Client().*query)(); });
  Show(a, {{key, value}}, std::to_string(value));
  return kSucceeded;
}

int ShowDateTime(const Arguments& a, const char* key, TDateTime (ZelSmsClass::*query)()) {
  Session session(a.global, true);
  const TDateTime value = session.Converted([&] { return (session.Client().*query)(); });
  Show(a, {{key, IsoDateTime(value)}}, DateTimeToStr(value));
  return kSucceeded;
}

int Credit(const Arguments& a) { return ShowInteger(a, "credit", &ZelSmsClass::GetCredit); }
int DiscountCredit(const Arguments& a) { return ShowInteger(a, "discountCredit", &ZelSmsClass::GetDiscountCredit); }
int Expiry(const Arguments& a) { return ShowDateTime(a, "panelExpireDate", &ZelSmsClass::GetPanelExpireDate); }
int ServerTime(const Arguments& a) { return ShowDateTime(a, "serverTime", &ZelSmsClass::GetServertime); }

json LengthJson(const MessageLength& length) {
  return {{"encoding", Name(length.encoding)},  {"units", length.units},
          {"segments", length.segments},         {"unitsPerSegment", length.unitsPerSegment},
          {"unitsLeft", length.unitsLeft}};
}

std::string LengthText(const MessageLength& length) {
  return std::to_string(length.segments) + (length.segments == 1 ? " part, " : " parts, ") + Name(length.encoding) +
         ", " + std::to_string(length.units) + " units, " + std::to_string(length.unitsLeft) + " left in the last part";
}

int DryRun(const Arguments& a, const RequestRecord& request, const MessageLength& length) {
  const char* method = request.method == TSendMethod::Get ? "GET" : "POST";
  if (a.global.json) {
    Print({{"dryRun", true}, {"method", method}, {"url", request.url}, {"parameters", request.parameters},
           {"length", LengthJson(length)}});
  } else {
    std::cout << "would send: " << method << ' ' << request.url << '\n'
              << "parameters: " << request.parameters << '\n'
              << "length: " << LengthText(length) << '\n';
  }
  return kSucceeded;
}

int Send(const Arguments& a) {
  const std::string message = ReadMessage(a.message, std::cin);
  const TDateTime at = ParseWhen(a.at, "--at");
  const MessageLength length = MeasureMessage(message);
  Session session(a.global, !a.dryRun);
  if (a.dryRun) session.HoldBack();
  ZelSmsClass& client = session.Client();
  const std::string answer = a.ptp ? client.PtpSms(a.sender, a.to, at, a.type, a.ids, message)
                                   : client.GroupSms(a.sender, a.to, at, a.type, a.ids, message);
  if (a.dryRun && session.HeldBack()) return DryRun(a, *session.HeldBack(), length);

  const ReturnSmsResult result = session.Read(answer, ParseSendResult);
  const char* name = Name(result.Status);
  const int status = static_cast<int>(result.Status);
  if (a.global.json) {
    Print({{"status", status}, {"statusName", NameOrNull(name)}, {"id", result.Id},
           {"warningMessage", result.WarningMessage}, {"zelIds", result.ZelIds}, {"segments", length.segments},
           {"encoding", Name(length.encoding)}});
  } else {
    const std::string ids = JoinZelIds(result.ZelIds);
    std::cout << (name ? name : std::to_string(status)) << " id=" << result.Id << " zelIds=" << ids
              << " parts=" << length.segments << " encoding=" << Name(length.encoding) << '\n';
  }
  if (result.Status == TSmsReturn::tsSuccessful) return kSucceeded;
  std::cerr << "zelsms: the gateway refused the message: "
            << (name ? std::string(name) + " (" + Describe(result.Status) + ")"
                     : "status " + std::to_string(status) + ", which names no known result")
            << '\n';
  return kRefused;
}

// Messages keep their line breaks in JSON; in the table each stays on its row.
std::string OneLine(std::string text) {
  for (std::size_t at = 0; (at = text.find_first_of("\r\n\t", at)) != std::string::npos;) text.replace(at, 1, " ");
  return text;
}

int Inbox(const Arguments& a) {
  const TDateTime since = ParseWhen(a.since, "--since");
  const TDateTime until = ParseWhen(a.until, "--until");
  Session session(a.global, true);
  const auto messages = session.Read(session.Client().GetReceiveSms(since, until), ParseReceivedMessages);
  if (a.global.json) {
    json list = json::array();
    for (const GetReceiveSmsModel& m : messages) {
      list.push_back({{"id", m.Id}, {"message", m.Message}, {"senderNumber", m.SenderNumber},
                      {"receiveNumber", m.ReceiveNumber}, {"receiveDate", IsoDateTime(m.ReceiveDate)},
                      {"isRelayed", m.IsRelayed}});
    }
    Print(list);
    return kSucceeded;
  }
  std::cout << "id\tdate\tsender\treceiver\trelayed\tmessage\n";
  for (const GetReceiveSmsModel& m : messages) {
    std::cout << m.Id << '\t' << DateTimeToStr(m.ReceiveDate) << '\t' << m.SenderNumber << '\t' << m.ReceiveNumber
              << '\t' << (m.IsRelayed ? "yes" : "no") << '\t' << OneLine(m.Message) << '\n';
  }
  return kSucceeded;
}

int InboxReset(const Arguments& a) {
  const TDateTime since = ParseWhen(a.since, "--since");
  const TDateTime until = ParseWhen(a.until, "--until");
  Session session(a.global, true);
  const bool reset = session.Client().ResetReceiveSmsVisitedStatus(since, until);
  if (!reset) session.FailIfNoAnswer();
  Show(a, {{"reset", reset}}, (reset ? "true" : "false"));
  if (!reset) std::cerr << "zelsms: the gateway did not answer True\n";
  return reset ? kSucceeded : kRefused;
}

int Delivery(const Arguments& a) {
  const std::vector<std::int64_t> ids = ParseZelIds(a.zelIds);
  std::string joined;
  for (const std::int64_t id : ids) joined += (joined.empty() ? "" : ",") + std::to_string(id);
  Session session(a.global, true);
  const auto states = session.Read(session.Client().GetSmsDelivery(joined), ParseDeliveryStates);
  if (states.size() != ids.size()) {
    throw Failure(kUnreadable, std::to_string(states.size()) + " delivery states came back for " +
                                   std::to_string(ids.size()) + " ids");
  }
  json list = json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const char* name = states[i].status ? Name(*states[i].status) : nullptr;
    if (a.global.json) {
      list.push_back({{"zelId", ids[i]}, {"status", states[i].value}, {"statusName", NameOrNull(name)}});
    } else {
      std::cout << ids[i] << ' ' << (name ? name : std::to_string(states[i].value)) << '\n';
    }
  }
  if (a.global.json) Print(list);
  return kSucceeded;
}

void MessageOption(CLI::App& command, Arguments& a) {
  command.add_option("MESSAGE", a.message, "the text (UTF-8), or - for all of standard input")->required();
}

int Count(const Arguments& a) {
  const MessageLength length = MeasureMessage(ReadMessage(a.message, std::cin));
  Show(a, LengthJson(length), LengthText(length));
  return kSucceeded;
}

void NoOptions(CLI::App&, Arguments&) {}

void SendOptions(CLI::App& command, Arguments& a) {
  command.add_option("--sender", a.sender, "the account's sender number")->required();
  command.add_option("--to", a.to, "the recipients, comma separated")->required();
  command.add_option("--at", a.at, "when it is to go out: YYYY-MM-DD[THH:MM[:SS[.mmm]]] or now")
      ->capture_default_str();
  command.add_option("--type", a.type, "the gateway's send type")->capture_default_str();
  command.add_option("--ids", a.ids, "your own ids for the messages, comma separated, one per recipient");
  command.add_flag("--ptp", a.ptp, "point to point (PtpSms) instead of a group send (GroupSms)");
  command.add_flag("--dry-run", a.dryRun, "print the request and the message's length, and send nothing");
  MessageOption(command, a);
}

void WindowOptions(CLI::App& command, Arguments& a) {
  command.add_option("--since", a.since, "from: YYYY-MM-DD[THH:MM[:SS[.mmm]]] or now")->required();
  command.add_option("--until", a.until, "to: YYYY-MM-DD[THH:MM[:SS[.mmm]]] or now")->required();
}

void DeliveryOptions(CLI::App& command, Arguments& a) {
  command.add_option("ID", a.zelIds, "gateway ids, as arguments or comma separated")->required();
}

constexpr CommandRow kCommands[] = {
    {"credit", "the account's credit", Credit, NoOptions},
    {"discount-credit", "the account's discount credit", DiscountCredit, NoOptions},
    {"expiry", "the date the account's panel expires", Expiry, NoOptions},
    {"server-time", "the gateway's clock", ServerTime, NoOptions},
    {"send", "send a message to a group, or point to point with --ptp", Send, SendOptions},
    {"inbox", "messages received between two dates", Inbox, WindowOptions},
    {"inbox-reset", "reset the visited status of the messages received between two dates", InboxReset, WindowOptions},
    {"delivery", "the delivery state of sent messages, by their gateway ids", Delivery, DeliveryOptions},
    {"count", "how many SMS parts a message costs (sends nothing)", Count, MessageOption},
    {"batch", "send every row of a CSV file, with a journal that a second run resumes from", Batch, BatchOptions},
    {"batch-report", "what a batch journal holds: counts, or with --csv every row", BatchReport, BatchReportOptions},
};

}  // namespace

const CommandRow* CommandTable(std::size_t& count) {
  count = std::size(kCommands);
  return kCommands;
}

}  // namespace zelsms::cli
