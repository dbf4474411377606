// zelsms credit as a whole process (start, one exchange, exit) against curl making the same
// request to the same loopback server, in pairs, so that both see the same moments of the
// machine's load. Prints the medians and the ratio: cli_bench [PAIRS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RecordingServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with its output thrown away; the time from spawn to exit, in ms.
double Timed(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args, vars;
  // The pointers lead into the strings of argv and env, which are this function's own copies:
  // neither vector may grow or change before the spawn, or the pointers would dangle.
  for (std::string& a : argv) args.push_back(a.data());
  for (std::string& v : env) vars.push_back(v.data());
  // The spawn call takes no lengths; a null pointer ends each array.
  args.push_back(nullptr);
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  // Stays -1 if the spawn fails, which WIFEXITED does not take for a normal exit, so a program
  // that never started ends in the failure branch below.
  int status = -1;
  // A name without a slash, such as curl, is looked up in the bench's own PATH, not in the one in
  // env.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data()) == 0) waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  // One failed run ends the whole bench, so the time of a failure never enters the medians.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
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
  const std::vector<std::string> zelsmsEnv = {"ZELSMS_GATEWAY_URL=" + server.BaseUrl(), "ZELSMS_USERNAME=demo",
                                              "ZELSMS_PASSWORD=demo", "HOME=/nonexistent"};
  // With --fail an HTTP error status makes curl exit non-zero, which Timed treats as a failure.
  const std::vector<std::string> curl = {"curl", "-sS", "--fail", "-H",
                                         "Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                                         "--data-raw", "username=demo&password=demo", url};
  const std::vector<std::string> curlEnv = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < pairs; ++i) {
    const double a = Timed(zelsms, zelsmsEnv);
    const double b = Timed(curl, curlEnv);
    ours.push_back(a);
    theirs.push_back(b);
    // Divided pair by pair, so the median ratio can differ from the ratio of the medians: pairs
    // 2/1, 3/3 and 8/2 give ratios 2, 1 and 4, median 2, while the medians give 3/2 = 1.5.
    ratios.push_back(a / b);
  }
  std::printf("| measurement | result |\n|---|---|\n");
  std::printf("| `zelsms credit`, median | %.2f ms |\n", Median(ours));
  std::printf("| `curl` with the same request, median | %.2f ms |\n", Median(theirs));
  // The quartiles are picked by position without interpolation: for 200 pairs, indexes 50 and 150
  // of a sorted copy.
  std::printf("| ratio, paired | **%.2f** (median of %d pairs; quartiles %.2f, %.2f) |\n", Median(ratios), pairs,
              [&] { auto r = ratios; std::sort(r.begin(), r.end()); return r[r.size() / 4]; }(),
              [&] { auto r = ratios; std::sort(r.begin(), r.end()); return r[r.size() * 3 / 4]; }());
  return 0;
}
