// How fast one gateway account's rate budget in PostgreSQL hands out slots (PgRateBudget, a
// server of the bench's own on a Unix socket, fsync on): slots a second over 1, 2 and 4
// senders taking them as fast as they can (the budget's cap so high that only the UPDATE
// paces them), and what one slot costs a send. That is the highest rate runs can share
// through one database, and the time a send waits for its slot beyond its rate.
// Prints the table of docs/performance.md: pg_rate_bench [SECONDS]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "JournalStore.h"
#include "PgRateBudget.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;
using zelsms::batch::Account;
using zelsms::batch::PgRateBudget;

// The bench's own server, stopped and removed however the bench ends.
class PgServer {
 public:
  explicit PgServer(const fs::path& dir) : _state((dir / "pg.state").string()) {
    const std::string start = "sh " ZELSMS_PG_SERVER_SCRIPT " start " + _state;
    if (std::system(start.c_str()) != 0) throw std::runtime_error("the PostgreSQL server did not start");
    std::ifstream state(_state);
    std::getline(state, _socketDir);
    std::getline(state, _port);
  }
  ~PgServer() {
    const std::string stop = "sh " ZELSMS_PG_SERVER_SCRIPT " stop " + _state;
    (void)std::system(stop.c_str());
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  [[nodiscard]] std::string Uri() const {
    return "postgresql:///postgres?host=" + _socketDir + "&port=" + _port + "&user=zelsms";
  }

 private:
  std::string _state, _socketDir, _port;
};

struct Figure {
  double slotsASecond = 0;
  double medianMicros = 0;
};

Figure Take(const std::string& uri, int senders, std::chrono::duration<double> length) {
  const Account account{"http://127.0.0.1:1", "bench-" + std::to_string(senders)};
  std::vector<std::unique_ptr<PgRateBudget>> budgets;
  for (int k = 0; k < senders; ++k) {
    budgets.push_back(std::make_unique<PgRateBudget>(uri, "zelsms", account, 1e6, zelsms::batch::RealClock()));
  }
  std::vector<std::vector<double>> micros(static_cast<std::size_t>(senders));
  const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(length);
  const auto started = Steady::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) {
    threads.emplace_back([&, k] {
      while (Steady::now() < until) {
        const auto before = Steady::now();
        (void)budgets[static_cast<std::size_t>(k)]->TakeSlot();
        micros[static_cast<std::size_t>(k)].push_back(
            std::chrono::duration<double, std::micro>(Steady::now() - before).count());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
  std::vector<double> all;
  for (const auto& some : micros) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / seconds, all.empty() ? 0 : all[all.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("zelsms-rate-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  try {
    const PgServer server(dir);
    // The schema, as a run's journal makes it.
    const std::unique_ptr<zelsms::batch::JournalStore> journal =
        zelsms::batch::OpenForRun({server.Uri(), "bench", "zelsms"});
    std::printf("| senders | slots a second | median slot (µs) |\n|---|---|---|\n");
    for (const int senders : {1, 2, 4}) {
      const Figure figure = Take(server.Uri(), senders, std::chrono::duration<double>(seconds));
      std::printf("| %d | %.0f | %.0f |\n", senders, figure.slotsASecond, figure.medianMicros);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pg_rate_bench: %s\n", error.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
