/*
 * Builds CLI11 validators from yes-or-no tests of an option's text. Check wraps each test so that
 * acceptance returns an empty string and refusal returns `takes`, the caller's wording; the three
 * public functions differ in the test they pass.
 */
#include "OptionChecks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelsms::cli {
namespace {

// CLI11 prefixes the option's name: "--timeout: a number of seconds above 0 ...".
CLI::Validator Check(const std::string& takes, std::function<bool(const std::string&)> accepts) {
  return CLI::Validator([takes, accepts](std::string& value) { return accepts(value) ? std::string() : takes; },
                        "", "");
}

}  // namespace

CLI::Validator NumberAbove0(const std::string& takes, double most) {
  return Check(takes, [most](const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5s" is refused because `end` falls
    // short of the text's end.
    return end == text.c_str() + text.size() && std::isfinite(value) && value > 0 && value <= most;
  });
}

CLI::Validator WholeNumber(const std::string& takes, long long least, long long most) {
  return Check(takes, [least, most](const std::string& text) {
    long long value = 0;
    // from_chars skips no spaces, takes no plus sign and reports overflow as an error, so a number
    // too big for long long is refused rather than wrapped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value >= least &&
           value <= most;
  });
}

CLI::Validator OneOf(const std::string& takes, std::vector<std::string> choices) {
  return Check(takes, [choices = std::move(choices)](const std::string& text) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
  });
}

}  // namespace zelsms::cli
