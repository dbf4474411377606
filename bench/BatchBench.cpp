// zelsms batch against the sandbox on loopback: rows a second with the journal and without it
// (the hidden --bench-without-journal), in interleaved runs; the sandbox's own ceiling beside
// it (eight reusing clients sending as fast as they can, no process, file or journal); and
// the batch's peak resident memory, rows a second and journal size for files of 1,000 to
// 1,000,000 rows. Prints the tables of docs/performance.md: batch_bench [ROWS] [RUNS] [LARGEST]
//
// batch_bench kill [KILLS] [ROWS]: with 4 and then 16 workers, three whole runs of ROWS rows
// for their rows a second, then KILLS runs each killed with SIGKILL at a random moment while
// sending, and of the rows each left `sending` (unknown to the next run), how many the
// sandbox never had. ZELSMS_BENCH_CLI names another build of zelsms to measure (an earlier
// commit's, for a before and after).
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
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
// The zelsms measured: this build's, or the one ZELSMS_BENCH_CLI names.
const char* CliPath() {
  const char* other = std::getenv("ZELSMS_BENCH_CLI");
  return other && *other ? other : ZELSMS_CLI_PATH;
}

zelsms::testing::Environment Account(const std::string& gateway) {
  return {{"ZELSMS_GATEWAY_URL", gateway}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", "demo"},
          {"HOME", "/nonexistent"}};
}

Ran Zelsms(const std::vector<std::string>& arguments, const std::string& gateway, const fs::path& dir) {
  const std::string errPath = (dir / "zelsms.err").string();
  const zelsms::testing::Measured ran = zelsms::testing::RunMeasured(CliPath(), arguments, Account(gateway), errPath);
  if (ran.status != 0) {
    std::fprintf(stderr, "zelsms %s failed (%d):\n", arguments.front().c_str(), ran.status);
    std::ifstream err(errPath);
    std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(err), {}).c_str());
    std::exit(1);
  }
  return {ran.wall.count(), ran.usage.ru_maxrss};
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

// The ids the sandbox's log says it took, each row's id once for each time.
std::set<std::string> Reached(const std::string& log) {
  std::set<std::string> ids;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" ids=");
    if (at == std::string::npos) continue;
    std::string list = line.substr(at + 5);
    list = list.substr(0, list.find(' '));
    for (std::size_t start = 0, comma = 0; start <= list.size(); start = comma + 1) {
      comma = std::min(list.find(',', start), list.size());
      ids.insert(list.substr(start, comma - start));
    }
  }
  return ids;
}

struct Killed {
  std::size_t sent = 0, pending = 0, sending = 0, neverReached = 0;
};

// One run of `list` with `workers`, killed with SIGKILL after `delay`; what its journal holds.
Killed KillOnce(const std::string& list, int workers, std::chrono::milliseconds delay,
                const zelsms::testing::SandboxProcess& sandbox) {
  zelsms::testing::BackgroundProgram batch(
      CliPath(), {"batch", list, "--sender", "10001234", "--parallel", std::to_string(workers)}, Account(sandbox.BaseUrl()));
  std::this_thread::sleep_for(delay);
  batch.Signal(SIGKILL);
  (void)batch.Wait();
  // The requests already on their way reach the sandbox and are logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::set<std::string> reached = Reached(sandbox.Log());
  Killed killed;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((list + ".journal").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, state FROM rows", -1, &rows, nullptr) == SQLITE_OK) {
      while (sqlite3_step(rows) == SQLITE_ROW) {
        const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
        const std::string state = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
        if (state == "sent") ++killed.sent;
        if (state == "pending") ++killed.pending;
        if (state != "sending") continue;
        ++killed.sending;
        if (reached.count(id) == 0) ++killed.neverReached;
      }
    }
    sqlite3_finalize(rows);
  }
  sqlite3_close(db);
  return killed;
}

// With 4 and 16 workers: rows a second of a whole run, and what `kills` runs killed while
// sending leave unknown.
int KillBench(int kills, int rows) {
  const fs::path dir = fs::temp_directory_path() / ("zelsms-kill-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zelsms::testing::SandboxProcess sandbox({"--keep-alive", "--credit", "2000000000", "--deliver-after", "600"});
  std::mt19937 random(std::random_device{}());
  std::printf("| workers | rows a second (%d rows, median of 3 runs) | kills while sending | left unknown a kill | "
              "of them never at the gateway, a kill (most) |\n|---|---|---|---|---|\n",
              rows);
  for (const int workers : {4, 16}) {
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
      const std::string whole = WriteList(dir, "whole" + std::to_string(workers) + "-" + std::to_string(run), rows);
      runs.push_back(
          Zelsms({"batch", whole, "--sender", "10001234", "--parallel", std::to_string(workers)}, sandbox.BaseUrl(), dir)
              .seconds);
      fs::remove(whole);
    }
    const double seconds = Median(runs);
    // Killed between a fifth and four fifths of the way through a whole run.
    std::uniform_int_distribution<int> when(static_cast<int>(200 * seconds), static_cast<int>(800 * seconds));
    std::size_t hits = 0, sending = 0, neverReached = 0, most = 0;
    for (int k = 0; k < kills; ++k) {
      const std::string list = WriteList(dir, "kill" + std::to_string(workers) + "-" + std::to_string(k), rows);
      const Killed killed = KillOnce(list, workers, std::chrono::milliseconds(when(random)), sandbox);
      fs::remove(list);
      if (killed.sent == 0 || killed.pending == 0) continue;  // killed before or after sending
      ++hits;
      sending += killed.sending;
      neverReached += killed.neverReached;
      most = std::max(most, killed.neverReached);
    }
    const double per = hits > 0 ? 1.0 / static_cast<double>(hits) : 0.0;
    std::printf("| %d | %.0f | %zu | %.1f (%zu in all) | %.1f (%zu in all; most %zu) |\n", workers, rows / seconds,
                hits, static_cast<double>(sending) * per, sending, static_cast<double>(neverReached) * per,
                neverReached, most);
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "kill") {
    return KillBench(argc > 2 ? std::atoi(argv[2]) : 40, argc > 3 ? std::atoi(argv[3]) : 20'000);
  }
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
