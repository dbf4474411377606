/*
 * Turns options, environment and config file into a client ready to use, then words what went
 * wrong with its exchanges. The constructor settles locale, user, method, gateway and password in
 * that order, the first source with a value winning, and builds the blocking client; the optional
 * non-blocking one copies its address and bounds. The methods at the end tell a missing answer
 * from a refused account and from an unreadable answer. They look at the client's last exchange,
 * so they must be asked before another request is made.
 */
#include "Session.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string_view>

#include <zelsms/ConfigFile.h>
#include <zelsms/RegionalSettings.h>
#include <zelsms/batch/Sender.h>

#include "Password.h"

namespace zelsms::cli {
namespace {

// The first of the places that has a value.
std::optional<std::string> FirstOf(std::initializer_list<std::optional<std::string>> places) {
  // An empty string inside an optional counts as a value and ends the search. The caller's list is
  // evaluated whole before the first test, so a source that asks the user something does not
  // belong in it.
  for (const auto& place : places) {
    if (place) return place;
  }
  return std::nullopt;
}

// An option left out is an empty string; as nullopt it lets FirstOf go on to the next place. An
// option given as "" is therefore the same as none.
std::optional<std::string> Given(const std::string& option) {
  return option.empty() ? std::nullopt : std::optional<std::string>(option);
}

TSendMethod Method(const std::string& name) {
  if (name == "get") return TSendMethod::Get;
  if (name == "post") return TSendMethod::Post;
  throw Failure(kUsage, "method \"" + name + "\" in the config file: give get or post");
}

// Standard input, when asked for, goes before the environment, then the config file, then the
// prompt, so nobody is asked for a password that is already at hand.
std::string Password(const Console& console, const GlobalOptions& options, const ConfigSettings& config,
                     const std::string& prompt) {
  std::optional<std::string> password;
  if (options.passwordStdin) {
    password = ReadPasswordLine(console.in);
    // An ended input is an error, not a reason to fall back on another password than the one the
    // user meant to give.
    if (!password) throw Failure(kUsage, "--password-stdin: standard input ended before a password line");
  }
  if (!password) password = FirstOf({console.Variable("ZELSMS_PASSWORD"), ConfigValue(config, "password")});
  if (!password) password = PromptForPassword(console, prompt);
  if (!password) {
    throw Failure(kUsage, "no password: set ZELSMS_PASSWORD, give --password-stdin with the password on standard "
                          "input, or run in a terminal to be asked for it");
  }
  return *password;
}

// --timeout has been checked to be finite and within its bound; the clamp keeps the
// conversion defined whatever reaches it.
TransportOptions Bounds(double seconds) {
  TransportOptions options;
  // Written as a negation so that NaN, which fails every comparison, also leaves the library's
  // defaults, as 0 and negative values do.
  if (!(seconds > 0)) return options;
  const double milliseconds = std::min(seconds * 1000, static_cast<double>(kMaxTimeoutSeconds) * 1000);
  // The cast drops fractions: 0.0004 seconds is 0.4 ms and would become 0, so 1 ms is the least.
  options.totalTimeout = std::max(std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(static_cast<long long>(milliseconds)));
  // Connecting gets at most 10 seconds of the total: 30 seconds give 30000 and 10000 ms, 4 seconds
  // give 4000 for both.
  options.connectTimeout = std::min(options.totalTimeout, std::chrono::milliseconds(10'000));
  return options;
}

// The gateway's dates are read under the named locale's settings from here on.
std::string UseGatewayLocale(const Console& console, const GlobalOptions& options, const ConfigSettings& config) {
  const auto name = FirstOf({Given(options.gatewayLocale), console.Variable("ZELSMS_GATEWAY_LOCALE"),
                             ConfigValue(config, "gateway-locale")});
  // With no name the process's regional settings are left untouched.
  if (!name) return {};
  auto settings = RegionalSettingsFromLocale(*name);
  if (!settings) {
    throw Failure(kUsage, "gateway-locale \"" + *name + "\": this machine has no such locale (locale -a lists them)");
  }
  SetRegionalSettings(std::move(*settings));
  return *name;
}

// The operation a request is for, its URL's last segment ("getCredit"), so that an outcome
// names its request when several are in flight.
std::string Operation(const std::string& url) { return url.substr(url.rfind('/') + 1); }

// Each line is written whole (WriteLine): a batch's workers log at once.
void Log(std::ostream& err, const RequestRecord& record) {
  const bool get = record.method == TSendMethod::Get;
  std::string line = "zelsms: " + std::string(get ? "GET " : "POST ") + record.url;
  // GET parameters are shown as the query they are sent as, and the "?" is left out when there are
  // none.
  if (get && !record.parameters.empty()) line += '?' + record.parameters;
  if (!get) line += " body " + record.parameters;
  WriteLine(err, line + '\n');
}

// A non-empty `failure` means there was no answer, so `status` is shown only without one.
void LogOutcome(std::ostream& err, const RequestRecord& record, int status, const std::string& failure) {
  const std::string outcome = failure.empty() ? "HTTP " + std::to_string(status) : "failed: " + failure;
  WriteLine(err, "zelsms: -> " + outcome + " (" + Operation(record.url) + ")\n");
}

}  // namespace

Session::Session(const Console& console, const GlobalOptions& options, bool needPassword, bool async)
    : _verbose(options.verbose) {
  const std::string configPath = ConfigFilePath(console);
  const ConfigSettings config = ReadConfigFile(configPath);
  _gatewayLocale = UseGatewayLocale(console, options, config);
  const auto user = FirstOf({Given(options.user), console.Variable("ZELSMS_USERNAME"), ConfigValue(config, "user")});
  if (!user) throw Failure(kUsage, "no user name: give --user, set ZELSMS_USERNAME, or put \"user = ...\" in " + configPath);
  const TSendMethod method = Method(FirstOf({Given(options.method), ConfigValue(config, "method")}).value_or("post"));
  // The built-in address when none is named: the library's own default would read the
  // process's environment, not the console's.
  const std::string gateway = FirstOf({Given(options.gateway), console.Variable("ZELSMS_GATEWAY_URL"),
                                       ConfigValue(config, "gateway")})
                                  .value_or(ZELSMS_DEFAULT_GATEWAY_URL);
  // Asked for last, so that a missing user or a bad method is reported before anyone types a
  // password.
  const std::string password = needPassword ? Password(console, options, config, "Password for " + *user + ": ") : "";
  _client.emplace(*user, password, method, gateway);
  _client->SetTransportOptions(Bounds(options.timeout));
  std::ostream& err = console.err;
  // The hooks hold a reference to the stream, which must outlive both clients. The first one's
  // true lets the request go out; HoldBack's returns false to stop it.
  const RequestHooks logging{[&err](const RequestRecord& record) {
                               Log(err, record);
                               return true;
                             },
                             [&err](const RequestRecord& record, int status, const std::string& failure) {
                               LogOutcome(err, record, status, failure);
                             }};
  if (_verbose) _client->SetRequestHooks(logging);
  if (async) {
    AsyncOptions bounds;
    // Taken from the finished blocking client, so that both clients keep the same limits.
    bounds.transport = _client->GetTransportOptions();
    bounds.maxInFlight = bounds.maxConnections = 1;  // one poll at a time
    if (_verbose) bounds.hooks = logging;
    _async = std::make_unique<AsyncClient>(*user, password, method, _client->GatewayAddress(), bounds);
  }
}

Session::~Session() = default;

// Replaces the hooks set by the constructor, so a verbose session does not log what it holds back.
// The non-blocking client has its own hooks and is not affected. Each request overwrites the
// record before it.
void Session::HoldBack() {
  _client->SetRequestHooks({[this](const RequestRecord& record) {
                              _heldBack = record;
                              return false;
                            },
                            {}});
}

std::string Session::NoAnswerReason() const {
  // An empty transport error means the last exchange was answered, whatever the answer said.
  const std::string& reason = _client->LastTransportError();
  if (reason.empty()) return {};
  return NoAnswerReason(_client->LastTransportFailure());
}

std::string Session::NoAnswerReason(const TransportFailure& failure) const {
  if (failure.reason.empty()) return {};
  return "no answer from " + _client->GatewayAddress() + " (" + Name(failure.kind) + "): " + failure.reason;
}

void Session::FailIfNoAnswer() const {
  const std::string reason = NoAnswerReason();
  if (!reason.empty()) throw Failure(kNoAnswer, reason);
}

std::string Session::Unconverted(const std::string& message) {
  // The conversion's message quotes the gateway's whole answer first: "'<answer>' is not a
  // valid integer value" (or date and time).
  constexpr std::string_view kNotValid = "' is not a valid ";
  // Searched from the end, since the quoted answer may hold the same words. In "'ab' is not a
  // valid integer value" the match is at 3, and the 2 characters from index 1 are the answer. A
  // match at 0 would be the opening quote itself, and end - 1 would wrap around, so such a message
  // is returned as it is.
  const std::size_t end = message.rfind(kNotValid);
  if (message.empty() || message.front() != '\'' || end == std::string::npos || end == 0) return message;
  return batch::IsAccountRefusal(std::string_view(message).substr(1, end - 1)) ? AccountRefused() : message;
}

// Here the whole answer is at hand, so it is judged directly and not cut out of the message.
std::string Session::Unread(const std::string& answer, const std::string& message) {
  return batch::AccountRefused({answer, {}, {}}) ? AccountRefused() : message;
}

}  // namespace zelsms::cli
