#include "Options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <zelsms/DateTime.h>

namespace zelsms::sandbox {
namespace {

template <typename Int>
bool ParseNumber(std::string_view text, Int& value, Int low, Int high) {
  Int parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseListen(std::string_view text, Options& options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  options.host = std::string(text.substr(0, colon));
  return ParseNumber(text.substr(colon + 1), options.port, 0, 65535);
}

bool ParseDate(std::string_view text, TDateTime& value) {
  int y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!ParseNumber(text.substr(0, 4), y, 1, 9999) || !ParseNumber(text.substr(5, 2), m, 1, 12) ||
      !ParseNumber(text.substr(8, 2), d, 1, 31)) {
    return false;
  }
  const auto encoded = TryEncodeDateTime({y, m, d});
  if (!encoded) return false;
  value = *encoded;
  return true;
}

// A year from today, at midnight, so that the answer is a date alone.
TDateTime DefaultExpiry() {
  const DateTimeFields today = DecodeDateTime(Now());
  const auto next = TryEncodeDateTime({today.year + 1, today.month, today.month == 2 && today.day == 29 ? 28 : today.day});
  return next.value_or(0.0);
}

}  // namespace

const char* Usage() {
  return "usage: zelsms-sandbox [--listen HOST:PORT] [--username NAME] [--password PASSWORD]\n"
         "                      [--sender NUMBER] [--credit N] [--discount-credit N]\n"
         "                      [--expires YYYY-MM-DD] [--deliver-after SECONDS]\n"
         "A stand-in for the Zel SMS gateway on loopback. The first line printed is the address\n"
         "it serves. Defaults: 127.0.0.1:0 (a free port), user demo, password demo, sender\n"
         "10001234, credit 1000, discount credit 250, expiry a year from today, delivery after 5 s.\n"
         "ZELSMS_SANDBOX_USERNAME and ZELSMS_SANDBOX_PASSWORD set the account as well.\n";
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options options;
  options.account.expires = DefaultExpiry();
  if (const char* user = std::getenv("ZELSMS_SANDBOX_USERNAME"); user != nullptr && *user != '\0') {
    options.account.username = user;
  }
  if (const char* password = std::getenv("ZELSMS_SANDBOX_PASSWORD"); password != nullptr && *password != '\0') {
    options.account.password = password;
    options.passwordGiven = true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      error = "help";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = "missing value after " + std::string(flag);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    AccountSettings& a = options.account;
    bool ok = true;
    if (flag == "--listen") ok = ParseListen(value, options);
    else if (flag == "--username") a.username = value;
    else if (flag == "--password") { a.password = value; options.passwordGiven = true; }
    else if (flag == "--sender") a.sender = value;
    else if (flag == "--credit") ok = ParseNumber(value, a.credit, 0, 2147483647);
    else if (flag == "--discount-credit") ok = ParseNumber(value, a.discountCredit, 0, 2147483647);
    else if (flag == "--expires") ok = ParseDate(value, a.expires);
    else if (flag == "--deliver-after") {
      double seconds = 0;
      const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      ok = err == std::errc() && end == value.data() + value.size() && seconds >= 0 && seconds < 86400;
      a.deliverAfter = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else {
      error = "unknown option " + std::string(flag);
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + std::string(flag) + ": " + std::string(value);
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace zelsms::sandbox
