// A stop through processes: with nothing in flight, SIGTERM or SIGINT ends each kind of wait
// the command line can be in (a closed window, a deferred round, a rate slot, a Retry-After
// pause, tracking's pace, a follower's pause) within the bound, however long the wait was.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProgram;
using testing::Environment;
using testing::Finished;
using namespace std::chrono_literals;

constexpr const char* kPassword = "S3cret-for-stop-tests";

// From the signal to the exit, the process's own teardown included.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopBound = 2000ms;
#else
constexpr auto kStopBound = 200ms;
#endif

// Local time's "HH:MM-HH:MM" from `from` to `to` minutes after now.
std::string WindowFromNow(int from, int to) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int minute = local.tm_hour * 60 + local.tm_min;
  const int start = (minute + from + 1440) % 1440, end = (minute + to + 1440) % 1440;
  char window[16];
  std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", start / 60, start % 60, end / 60, end % 60);
  return window;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class Stop : public ::testing::Test {
 protected:
  Stop() {
    char dir[] = "/tmp/zelsms-stop-test-XXXXXX";
    home = ::mkdtemp(dir);
    std::ofstream(home + "/list.csv") << "to,message\n09121000001,one\n09121000002,two\n09121000003,three\n";
  }
  ~Stop() override { fs::remove_all(home); }

  Environment Account(const testing::SandboxProcess& gateway) const {
    return {{"HOME", home}, {"ZELSMS_GATEWAY_URL", gateway.BaseUrl()}, {"ZELSMS_USERNAME", "demo"},
            {"ZELSMS_PASSWORD", kPassword}};
  }

  std::string home;
};

TEST_F(Stop, ASignalEndsEveryKindOfWaitAtOnce) {
  const std::string list = home + "/list.csv";
  const struct Case {
    const char* name;
    std::vector<std::string> sandbox;    // the gateway's options
    std::vector<std::string> before;     // a command run to its end first, if any
    std::vector<std::string> arguments;  // the command stopped in its wait
    // True once the command is in its wait: what it wrote, or what the gateway logged.
    std::function<bool(const BackgroundProgram&, const testing::SandboxProcess&)> waiting;
    int signal;
  } cases[] = {
      {"a closed window",
       {},
       {},
       {"batch", list, "--sender", "10001234", "--window", WindowFromNow(60, 120)},
       [](const BackgroundProgram& p, const auto&) { return p.ErrorSoFar().find("waiting for --window") != std::string::npos; },
       SIGTERM},
      {"a deferred round",
       {"--forbidden-hours", WindowFromNow(-60, 60)},
       {},
       {"batch", list, "--sender", "10001234", "--deferred-wait", "3600"},
       [](const BackgroundProgram& p, const auto&) { return p.ErrorSoFar().find("deferred for a while") != std::string::npos; },
       SIGINT},
      {"a rate slot",
       {},
       {},
       {"batch", list, "--sender", "10001234", "--rate", "0.01"},
       // The first row's slot comes 100 s after the start.
       [](const BackgroundProgram& p, const auto&) { return p.ErrorSoFar().find("0/3 rows") != std::string::npos; },
       SIGTERM},
      {"a Retry-After pause",
       {"--max-rate", "1"},
       {},
       {"batch", list, "--sender", "10001234", "--parallel", "3"},
       [](const BackgroundProgram&, const testing::SandboxProcess& g) {
         return g.Log().find("429 over the rate") != std::string::npos;
       },
       SIGTERM},
      {"tracking's pace",
       {"--deliver-after", "600"},
       {"batch", list, "--sender", "10001234"},
       {"batch-track", list + ".journal", "--watch", "--every", "1h"},
       [](const BackgroundProgram& p, const auto&) { return p.ErrorSoFar().find("asked about") != std::string::npos; },
       SIGTERM},
      {"a follower's pause",
       {},
       {},
       {"inbox", "--follow", "--every", "1h"},
       [](const BackgroundProgram&, const testing::SandboxProcess& g) {
         return g.Log().find("GetReceiveSms") != std::string::npos;
       },
       SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(list + ".journal");
    const testing::SandboxProcess gateway{c.sandbox, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
    if (!c.before.empty()) {
      const Finished before = testing::RunProgram(ZELSMS_CLI_PATH, c.before, Account(gateway), {}, 60s);
      ASSERT_EQ(before.status, 0) << before.err;
    }
    BackgroundProgram program(ZELSMS_CLI_PATH, c.arguments, Account(gateway));
    ASSERT_TRUE(WaitFor([&] { return c.waiting(program, gateway); })) << program.ErrorSoFar();
    // Whatever was in flight when the wait began has had time to end: only the wait is left.
    std::this_thread::sleep_for(50ms);
    const auto signalled = std::chrono::steady_clock::now();
    program.Signal(c.signal);
    const Finished finished = program.Wait(60s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_NE(finished.status, -1) << finished.err;
    EXPECT_LE(took, kStopBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                << finished.err;
  }
}

}  // namespace
}  // namespace zelsms
