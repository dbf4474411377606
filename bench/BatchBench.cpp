// zelsms batch against the sandbox on loopback: rows a second with the journal and without it
// (the hidden --bench-without-journal), in interleaved runs; the sandbox's own ceiling beside
// it (eight reusing clients sending as fast as they can, no process, file or journal); and
// the batch's peak resident memory, rows a second and journal size for files of 1,000 to
// 1,000,000 rows. Prints the tables of docs/performance.md: batch_bench [ROWS] [RUNS] [LARGEST]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "SandboxProcess.h"
#include "zelsms/Zelsms.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Ran {
  double seconds;
  long maxResidentKiB;
};

// Runs zelsms with its output thrown away (standard error kept to show when it fails): the
// time from spawn to exit and its peak memory.
Ran Zelsms(std::vector<std::string> argv, const std::string& gateway, const fs::path& dir) {
  const std::string errPath = (dir / "zelsms.err").string();
  argv.insert(argv.begin(), ZELSMS_CLI_PATH);
  std::vector<std::string> env = {"ZELSMS_GATEWAY_URL=" + gateway, "ZELSMS_USERNAME=demo", "ZELSMS_PASSWORD=demo",
                                  "HOME=/nonexistent"};
  std::vector<char*> args, vars;
  for (std::string& a : argv) args.push_back(a.data());
  for (std::string& v : env) vars.push_back(v.data());
  args.push_back(nullptr);
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = -1;
  int status = -1;
  rusage usage{};
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data()) == 0) wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "zelsms %s failed (%d):\n", argv[1].c_str(), status);
    std::ifstream err(errPath);
    std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

// A list whose ids no other run uses, so that the sandbox takes every row as a new send.
// Without `ids`, the batch makes them (<job>-<row>).
std::string WriteList(const fs::path& dir, const std::string& name, int rows, bool ids = true) {
  const fs::path path = dir / (name + ".csv");
  std::ofstream out(path);
  out << (ids ? "to,message,id\n" : "to,message\n");
  for (int r = 1; r <= rows; ++r) {
    out << "0912" << 1000000 + r << ",Your appointment is tomorrow at 10:00; reply 1 to confirm";
    if (ids) out << ',' << name << '-' << r;
    out << '\n';
  }
  return path.string();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Eight reusing clients on eight threads, `rows` sends in all, each with its own id.
double SandboxCeiling(const std::string& gateway, int rows) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      zelsms::ZelSmsClass client("demo", "demo", zelsms::TSendMethod::Post, gateway);
      zelsms::TransportOptions options;
      options.reuseConnection = true;
      client.SetTransportOptions(options);
      for (int r; (r = next++) < rows;) {
        const std::string answer = client.GroupSms("10001234", "09121234567", zelsms::Now(), 1,
                                                   "ceiling-" + std::to_string(r), "Your appointment is tomorrow");
        if (answer.find("\"Status\":1") == std::string::npos) std::exit(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int largest = argc > 3 ? std::atoi(argv[3]) : 1'000'000;
  const fs::path dir = fs::temp_directory_path() / ("zelsms-batch-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zelsms::testing::SandboxProcess sandbox({"--keep-alive", "--credit", "2000000000", "--deliver-after", "600"});
  const std::string gateway = sandbox.BaseUrl();
  const std::vector<std::string> common = {"--sender", "10001234", "--parallel", "8"};

  std::vector<double> with, without, ratios, ceiling;
  for (int run = 0; run < runs; ++run) {
    const std::string a = WriteList(dir, "with" + std::to_string(run), rows);
    const std::string b = WriteList(dir, "without" + std::to_string(run), rows);
    std::vector<std::string> argsA = {"batch", a};
    std::vector<std::string> argsB = {"batch", b, "--bench-without-journal"};
    argsA.insert(argsA.end(), common.begin(), common.end());
    argsB.insert(argsB.end(), common.begin(), common.end());
    const double tA = Zelsms(argsA, gateway, dir).seconds;
    const double tB = Zelsms(argsB, gateway, dir).seconds;
    with.push_back(tA);
    without.push_back(tB);
    ratios.push_back(tA / tB);
    ceiling.push_back(SandboxCeiling(gateway, rows));
  }
  std::printf("| measurement (%d rows, `--parallel 8`, median of %d) | result |\n|---|---|\n", rows, runs);
  std::printf("| `zelsms batch`, journal on | **%.0f rows/s** (%.2f s) |\n", rows / Median(with), Median(with));
  std::printf("| `zelsms batch --bench-without-journal` | %.0f rows/s (%.2f s) |\n", rows / Median(without),
              Median(without));
  std::printf("| journal on / off, paired | **%.2f ×** |\n", Median(ratios));
  std::printf("| the sandbox's ceiling: 8 reusing clients in one process, no file or journal | %.0f sends/s |\n",
              rows / Median(ceiling));

  std::printf("\n| rows in the file | peak resident memory, ids in the file | ids made by the batch | rows a second | "
              "journal |\n|---|---|---|---|---|\n");
  for (int size = 1'000; size <= largest; size *= 10) {
    const std::string withIds = WriteList(dir, "memory" + std::to_string(size), size);
    const std::string withoutIds = WriteList(dir, "memory-made" + std::to_string(size), size, false);
    const Ran a = Zelsms({"batch", withIds, "--sender", "10001234", "--parallel", "8"}, gateway, dir);
    const Ran b = Zelsms({"batch", withoutIds, "--sender", "10001234", "--parallel", "8"}, gateway, dir);
    std::error_code error;
    const auto journalBytes = fs::file_size(withIds + ".journal", error);
    std::printf("| %d | %.1f MiB (%.1f s) | %.1f MiB (%.1f s) | %.0f | %.1f MB |\n", size, a.maxResidentKiB / 1024.0,
                a.seconds, b.maxResidentKiB / 1024.0, b.seconds, size / a.seconds,
                error ? 0.0 : static_cast<double>(journalBytes) / 1e6);
    fs::remove(withIds);
    fs::remove(withoutIds);
  }
  fs::remove_all(dir);
  return 0;
}
