// zelsms batch-track against the sandbox on loopback: a batch of ROWS rows sent, then tracked;
// for each pass the requests the sandbox saw (against rows / 100), the ids asked about, the
// time, and the journal's size; and a pass killed with SIGKILL half way, showing that every
// answer recorded before the kill is still in the journal and that the next pass goes on from
// it. Prints the table of docs/performance.md: track_bench [ROWS]
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "JournalScalar.h"
#include "SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

zelsms::testing::Environment Account(const std::string& gateway) {
  return {{"ZELSMS_GATEWAY_URL", gateway}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", "demo"},
          {"HOME", "/nonexistent"}};
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs it to its end: seconds taken; exits the benchmark when it fails.
double Run(const std::vector<std::string>& argv, const std::string& gateway, const std::string& err) {
  const zelsms::testing::Measured ran = zelsms::testing::RunMeasured(ZELSMS_CLI_PATH, argv, Account(gateway), err);
  if (ran.status != 0) {
    std::fprintf(stderr, "zelsms %s failed (%d):\n%s\n", argv[0].c_str(), ran.status, Read(err).c_str());
    std::exit(1);
  }
  return ran.wall.count();
}

using zelsms::testing::Scalar;

std::string Integrity(const std::string& journal) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

std::size_t Requests(const std::string& log) {
  static const std::regex line(" GetSmsDelivery ");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// The ids the pass asked about, from its line on standard error.
long long Asked(const std::string& err) {
  std::smatch m;
  static const std::regex pass(R"(asked about (\d+) ids?)");
  return std::regex_search(err, m, pass) ? std::stoll(m[1]) : -1;
}

double MiB(const std::string& journal) {
  std::uintmax_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(journal + suffix, error);
    if (!error) bytes += size;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}


// A batch of `rows` rows, sent: a quarter each delivered, to an unknown number (failed), to an
// ordinary number, and one that stays in the queue (still open after every pass).
std::string SentBatch(const fs::path& dir, const std::string& name, int rows, const std::string& gateway,
                      double& seconds) {
  static const char* kTo[] = {"09900000003", "09900000021", "09121234567", "09900000002"};
  const std::string list = (dir / (name + ".csv")).string();
  {
    std::ofstream out(list);
    out << "to,message\n";
    for (int r = 0; r < rows; ++r) out << kTo[r % 4] << ",Your appointment is tomorrow at 10:00\n";
  }
  seconds = Run({"batch", list, "--sender", "10001234", "--parallel", "8"}, gateway, (dir / "err").string());
  return list + ".journal";
}

struct Pass {
  const char* name;
  long long asked;
  std::size_t requests;
  double seconds, mib;
};

Pass Tracked(const char* name, const std::string& journal, const zelsms::testing::SandboxProcess& sandbox,
             const std::string& err) {
  const std::size_t requestsBefore = Requests(sandbox.Log());
  const double seconds = Run({"batch-track", journal}, sandbox.BaseUrl(), err);
  return {name, Asked(Read(err)), Requests(sandbox.Log()) - requestsBefore, seconds, MiB(journal)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / ("zelsms-track-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zelsms::testing::SandboxProcess sandbox({"--keep-alive", "--credit", "2000000000", "--deliver-after", "0"});
  const std::string gateway = sandbox.BaseUrl(), err = (dir / "err").string();

  double sendSeconds = 0;
  const std::string whole = SentBatch(dir, "whole", rows, gateway, sendSeconds);
  const double sentMiB = MiB(whole);
  std::vector<Pass> passes;
  passes.push_back(Tracked("first pass", whole, sandbox, err));
  passes.push_back(Tracked("second pass: only those still queued", whole, sandbox, err));

  // A pass killed half way: what was recorded just before the kill is there after it, and
  // the next pass asks only about what is still open.
  double ignored = 0;
  const std::string journal = SentBatch(dir, "killed", rows, gateway, ignored);
  const std::size_t requestsBefore = Requests(sandbox.Log());
  zelsms::testing::BackgroundProgram killed(ZELSMS_CLI_PATH, {"batch-track", journal}, Account(gateway));
  long long before = 0;
  const char* kAnswered = "SELECT count(*) FROM deliveries WHERE status IS NOT NULL";
  while ((before = Scalar(journal, kAnswered)) < rows / 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  killed.Signal(SIGKILL);
  (void)killed.Wait();
  const long long after = Scalar(journal, kAnswered);
  const std::string integrity = Integrity(journal);
  const std::size_t killedRequests = Requests(sandbox.Log()) - requestsBefore;
  passes.push_back(Tracked("after a pass killed half way: goes on", journal, sandbox, err));

  std::printf("%d rows sent in %.1f s (journal %.1f MiB before tracking)\n\n", rows, sendSeconds, sentMiB);
  std::printf("| `zelsms batch-track` of %d sent rows | ids asked | requests (rows / 100 = %d) | time | journal |\n",
              rows, rows / 100);
  std::printf("|---|---|---|---|---|\n");
  for (const Pass& p : passes) {
    std::printf("| %s | %lld | %zu | %.2f s | %.1f MiB |\n", p.name, p.asked, p.requests, p.seconds, p.mib);
  }
  std::printf("\nThe pass killed with SIGKILL had made %zu requests; %lld ids were answered in the journal when "
              "last read before the kill, %lld after it (lost: %lld); integrity_check: %s.\n",
              killedRequests, before, after, before > after ? before - after : 0, integrity.c_str());
  fs::remove_all(dir);
  return before <= after && integrity == "ok" ? 0 : 1;
}
