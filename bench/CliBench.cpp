// zelsms credit as a whole process (start, one exchange, exit) against curl making the same
// request to the same loopback server, in pairs, so that both see the same moments of the
// machine's load. Prints the medians and the ratio: cli_bench [PAIRS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RecordingServer.h"

namespace {

// Runs the program with its output thrown away; the time from spawn to exit, in ms.
double Timed(const std::vector<std::string>& argv, const zelsms::testing::Environment& env) {
  const zelsms::testing::Measured ran =
      zelsms::testing::RunMeasured(argv.front(), {argv.begin() + 1, argv.end()}, env);
  if (ran.status != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(ran.wall).count();
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; for an even count it
// takes the upper of the middle two: of 200 values, index 100, the 101st smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 200;
  zelsms::testing::RecordingServer server;
  server.StopRecording();
  server.SetDefault(zelsms::testing::ScriptedAnswer::Reply(200, "1500"));
  const std::string url = server.BaseUrl() + "/fa/publicapi/getCredit";
  const std::vector<std::string> zelsms = {ZELSMS_CLI_PATH, "credit"};
  const zelsms::testing::Environment zelsmsEnv = {{"ZELSMS_GATEWAY_URL", server.BaseUrl()},
                                                  {"ZELSMS_USERNAME", "demo"},
                                                  {"ZELSMS_PASSWORD", "demo"},
                                                  {"HOME", "/nonexistent"}};
  const std::vector<std::string> curl = {"curl", "-sS", "--fail", "-H",
                                         "Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                                         "--data-raw", "username=demo&password=demo", url};
  const zelsms::testing::Environment curlEnv = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < pairs; ++i) {
    const double a = Timed(zelsms, zelsmsEnv);
    const double b = Timed(curl, curlEnv);
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("| measurement | result |\n|---|---|\n");
  std::printf("| `zelsms credit`, median | %.2f ms |\n", Median(ours));
  std::printf("| `curl` with the same request, median | %.2f ms |\n", Median(theirs));
  std::printf("| ratio, paired | **%.2f** (median of %d pairs; quartiles %.2f, %.2f) |\n", Median(ratios), pairs,
              [&] { auto r = ratios; std::sort(r.begin(), r.end()); return r[r.size() / 4]; }(),
              [&] { auto r = ratios; std::sort(r.begin(), r.end()); return r[r.size() * 3 / 4]; }());
  return 0;
}
