// What the sandbox's request log says of a campaign's sends, for the fault tests: how often
// each caller's id arrived as new, whether any arrived again (a `repeat` line), and the most
// sends it took in any one second of its own clock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace zelsms::testing {

struct GatewaySends {
  std::map<std::string, int> fresh;  // caller's id: times the sandbox took it as new
  std::size_t repeats = 0;           // sends the sandbox recognised as ones it had taken
  std::size_t requests = 0;          // every send request, whatever its answer
  std::size_t busiestSecond = 0;     // the most send requests within any 1 s of the log's times
};

[[nodiscard]] GatewaySends ReadGatewayLog(const std::string& log);

}  // namespace zelsms::testing
