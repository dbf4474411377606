/*
 * Reads the log text line by line, tallying the sends by outcome and collecting their times, then
 * sorts those times and slides a window over them to find the busiest second.
 */
#include "GatewayLog.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>
#include <vector>

namespace zelsms::testing {
namespace {

// Milliseconds since the epoch of "2027-01-04T11:14:05.123Z", the log's first field.
long long Milliseconds(const std::smatch& stamp) {
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0, so 2027-01 is stored as 127 and 0.
  utc.tm_year = std::stoi(stamp[1]) - 1900;
  utc.tm_mon = std::stoi(stamp[2]) - 1;
  utc.tm_mday = std::stoi(stamp[3]);
  utc.tm_hour = std::stoi(stamp[4]);
  utc.tm_min = std::stoi(stamp[5]);
  utc.tm_sec = std::stoi(stamp[6]);
  return static_cast<long long>(timegm(&utc)) * 1000 + std::stoi(stamp[7]);
}

}  // namespace

GatewaySends ReadGatewayLog(const std::string& log) {
  static const std::regex send(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z \S+ (?:GroupSms|PtpSms) user=\S+ (.*)$)");
  static const std::regex taken(R"(tsSuccessful (repeat )?ids=(\S+))");
  GatewaySends sends;
  std::vector<long long> times;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch fields;
    if (!std::regex_match(line, fields, send)) continue;
    // Counted before the outcome is examined, so refused sends also weigh in the busiest second.
    ++sends.requests;
    times.push_back(Milliseconds(fields));
    const std::string outcome = fields[8];
    std::smatch ids;
    if (!std::regex_search(outcome, ids, taken)) continue;
    if (ids[1].matched) {
      ++sends.repeats;
    } else {
      ++sends.fresh[ids[2]];
    }
  }
  // Stamped before the log's lock is taken, lines may stand a little out of order.
  std::sort(times.begin(), times.end());
  // The window excludes a stamp exactly 1000 ms older: times 0, 400 and 1000 give 2, not 3.
  // `first` never passes `last`.
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[first] <= times[last] - 1000) ++first;
    sends.busiestSecond = std::max(sends.busiestSecond, last - first + 1);
  }
  return sends;
}

}  // namespace zelsms::testing
