/*
 * Builds the sandbox's Options in layers, each overriding the one before: built-in defaults, the
 * two environment variables, then the arguments from left to right. ParseOptions handles the flags
 * without a value itself and looks up the others in kValueFlags, whose functions check the text
 * and store the result. The first argument that fails ends the parse with a reason in `error`, and
 * the half-filled Options is dropped. IsLoopback stands apart from parsing and judges an address
 * given as text.
 */
#include "Options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdlib>
#include <string_view>

#include <zelsms/DateTime.h>

namespace zelsms::sandbox {
namespace {

// The whole text has to be one number within [low, high], both ends included. "80x" fails because
// from_chars stops before the x, and "+5" because it takes no plus sign. `value` keeps its old
// content on failure.
template <typename Int>
bool ParseNumber(std::string_view text, Int& value, Int low, Int high) {
  Int parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseListen(std::string_view text, Options& options) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);  // [::1]
  // The host is stored before the port is checked, so a false return can leave `options` changed;
  // ParseOptions then discards it.
  options.host = std::string(host);
  return ParseNumber(text.substr(colon + 1), options.port, 0, 65535);
}

bool ParseDate(std::string_view text, TDateTime& value) {
  int y = 0, m = 0, d = 0;
  // The fixed length and hyphen positions make the substr calls below valid. "2016-2-3" is refused
  // for its 8 characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!ParseNumber(text.substr(0, 4), y, 1, 9999) || !ParseNumber(text.substr(5, 2), m, 1, 12) ||
      !ParseNumber(text.substr(8, 2), d, 1, 31)) {
    return false;
  }
  // The range checks let 2023-02-30 through, so whether the day exists in that month is left to
  // this call.
  const auto encoded = TryEncodeDateTime({y, m, d});
  if (!encoded) return false;
  value = *encoded;
  return true;
}

// A year from today, at midnight, so that the answer is a date alone.
TDateTime DefaultExpiry() {
  const DateTimeFields today = DecodeDateTime(Now());
  // The year after a leap year has no 29 February, so 2024-02-29 gives 2025-02-28.
  const auto next = TryEncodeDateTime({today.year + 1, today.month, today.month == 2 && today.day == 29 ? 28 : today.day});
  return next.value_or(0.0);
}

// Options that take a value, each with how it is read; a name missing here is unknown.
struct ValueFlag {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table can't capture; whatever they need comes
  // in through `options`. Returning false makes ParseOptions report a bad value.
  bool (*apply)(std::string_view value, Options& options);
};

// Seconds to the millisecond, under a day; `least` is the smallest taken.
bool ParseSeconds(std::string_view value, std::chrono::milliseconds& out, double least = 0) {
  double seconds = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Written as a negated condition so that NaN, which from_chars can read and which fails both
  // comparisons, is refused too.
  if (err != std::errc() || end != value.data() + value.size() || !(seconds >= least && seconds < 86400)) return false;
  // The cast drops fractions of a millisecond: 0.0015 becomes 1 ms. That is why --receive-every
  // passes 0.001 as its least value: anything smaller would become 0, which means no timer.
  out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return true;
}

// --max-rate starts at 1 because 0 in GatewayRules stands for no limit; leaving the flag out is
// how to ask for that.
constexpr ValueFlag kValueFlags[] = {
    {"--listen", [](std::string_view v, Options& o) { return ParseListen(v, o); }},
    {"--username", [](std::string_view v, Options& o) { o.account.username = v; return true; }},
    {"--password",
     [](std::string_view v, Options& o) {
       o.account.password = v;
       o.passwordGiven = true;
       return true;
     }},
    {"--sender", [](std::string_view v, Options& o) { o.account.sender = v; return true; }},
    {"--credit", [](std::string_view v, Options& o) { return ParseNumber(v, o.account.credit, 0, 2147483647); }},
    {"--discount-credit",
     [](std::string_view v, Options& o) { return ParseNumber(v, o.account.discountCredit, 0, 2147483647); }},
    {"--expires", [](std::string_view v, Options& o) { return ParseDate(v, o.account.expires); }},
    {"--deliver-after", [](std::string_view v, Options& o) { return ParseSeconds(v, o.account.deliverAfter); }},
    {"--receive-every", [](std::string_view v, Options& o) { return ParseSeconds(v, o.receiveEvery, 0.001); }},
    {"--receive-dates",
     [](std::string_view v, Options& o) {
       const auto form = ParseReceiveDateForm(v);
       if (form) o.rules.receiveForm.date = *form;
       return form.has_value();
     }},
    {"--max-rate",
     [](std::string_view v, Options& o) { return ParseNumber(v, o.rules.maxSendsPerSecond, 1, 1'000'000); }},
    {"--forbidden-hours",
     [](std::string_view v, Options& o) {
       o.rules.forbiddenHours = ParseDailyWindow(v);
       return o.rules.forbiddenHours.has_value();
     }},
    {"--tls-cert", [](std::string_view v, Options& o) { o.tlsCertificate = v; return !v.empty(); }},
    {"--tls-key", [](std::string_view v, Options& o) { o.tlsKey = v; return !v.empty(); }},
};

}  // namespace

// The flags and defaults are written out by hand here, so a change to kValueFlags, ParseOptions or
// a default value needs the same change in this text.
const char* Usage() {
  return "usage: zelsms-sandbox [--listen HOST:PORT] [--allow-remote] [--username NAME]\n"
         "                      [--password PASSWORD] [--sender NUMBER] [--credit N]\n"
         "                      [--discount-credit N] [--expires YYYY-MM-DD]\n"
         "                      [--deliver-after SECONDS] [--receive-every SECONDS]\n"
         "                      [--receive-dates seconds|minutes|date|utc|none]\n"
         "                      [--receive-without-id]\n"
         "                      [--max-rate N] [--forbidden-hours HH:MM-HH:MM] [--keep-alive]\n"
         "                      [--tls-cert FILE --tls-key FILE]\n"
         "A stand-in for the Zel SMS gateway on loopback. The first line printed is the address\n"
         "it serves. Defaults: 127.0.0.1:0 (a free port), user demo, password demo, sender\n"
         "10001234, credit 1000, discount credit 250, expiry a year from today, delivery after 5 s.\n"
         "An address that is not loopback is refused unless --allow-remote is given.\n"
         "--deliver-after: how long a sent message stays InQueue before its final state.\n"
         "--receive-every: add a received message on its own every SECONDS (e.g. 0.5);\n"
         "POST /sandbox/receive (sender, receiver, message) adds one from this machine.\n"
         "--receive-dates: how an inbox answer dates its messages (default seconds);\n"
         "--receive-without-id leaves their Id out. Windows still match the real time.\n"
         "--max-rate: above N sends a second, a send is answered HTTP 429 with Retry-After: 1.\n"
         "--forbidden-hours: sends in this window of local time (e.g. 22:00-06:00) are\n"
         "answered ForbiddenHours.\n"
         "--keep-alive serves more than one request on a connection; --tls-cert and --tls-key\n"
         "(PEM files) make it serve https.\n"
         "ZELSMS_SANDBOX_USERNAME and ZELSMS_SANDBOX_PASSWORD set the account as well.\n";
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options options;
  options.account.expires = DefaultExpiry();
  // A variable that is set but empty counts as unset and keeps the default, whereas an empty
  // argument after --username does replace the name.
  if (const char* user = std::getenv("ZELSMS_SANDBOX_USERNAME"); user != nullptr && *user != '\0') {
    options.account.username = user;
  }
  if (const char* password = std::getenv("ZELSMS_SANDBOX_PASSWORD"); password != nullptr && *password != '\0') {
    options.account.password = password;
    options.passwordGiven = true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Help wins only over what follows it: an earlier bad option has already returned its own
    // error.
    if (flag == "--help" || flag == "-h") {
      error = "help";
      return std::nullopt;
    }
    if (flag == "--allow-remote" || flag == "--keep-alive") {
      (flag == "--allow-remote" ? options.allowRemote : options.keepAlive) = true;
      continue;
    }
    if (flag == "--receive-without-id") {
      options.rules.receiveForm.withId = false;
      continue;
    }
    const auto* known = std::find_if(std::begin(kValueFlags), std::end(kValueFlags),
                                     [&](const ValueFlag& f) { return f.name == flag; });
    if (known == std::end(kValueFlags)) {
      error = "unknown option " + std::string(flag);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = "missing value after " + std::string(flag);
      return std::nullopt;
    }
    // The next argument is taken as the value whatever it looks like, so "--sender --keep-alive"
    // sets the sender to "--keep-alive". The increment keeps the loop from reading it again as a
    // flag.
    const std::string_view value = argv[++i];
    if (!known->apply(value, options)) {
      error = "bad value for " + std::string(flag) + ": " + std::string(value);
      return std::nullopt;
    }
  }
  // Checked after the loop because the two flags may come in either order.
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    error = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }
  return options;
}

// Nothing is resolved: a host name other than "localhost" matches neither address format and gives
// false.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  // ::ffff:127.0.0.1 is how a socket on [::] sees a client on 127.0.0.1.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace zelsms::sandbox
