// zelsms batch against the sandbox on loopback, no rate cap, with its journal in SQLite (a
// file beside the list) and in PostgreSQL 15 (a campaign in a server of the bench's own, on a
// Unix socket, fsync on): rows a second of each, in interleaved runs; and the room a campaign
// takes, table and indexes, per 1,000,000 rows, beside the SQLite file's.
// Prints the table of docs/performance.md: pg_journal_bench [ROWS] [RUNS] [SIZE ROWS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SandboxProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The program's exit status, its standard error in `err`.
int Spawn(const std::vector<std::string>& argv, const zelsms::testing::Environment& env, const std::string& err) {
  return zelsms::testing::RunMeasured(argv.front(), {argv.begin() + 1, argv.end()}, env, err).status;
}

void MustRun(const std::vector<std::string>& argv, const zelsms::testing::Environment& env, const fs::path& dir) {
  const std::string err = (dir / "step.err").string();
  if (Spawn(argv, env, err) != 0) {
    std::ifstream in(err);
    throw std::runtime_error(argv[0] + " failed:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

// A window that is closed now (an hour that began two hours ago): with --no-wait the batch
// makes its journal and sends nothing.
std::string ClosedWindow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int from = (local.tm_hour + 22) % 24;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:00-%02d:30", from, from);
  return text;
}

zelsms::testing::Environment Account(const std::string& gateway) {
  return {{"ZELSMS_GATEWAY_URL", gateway}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", "demo"},
          {"HOME", "/nonexistent"}};
}

double Zelsms(std::vector<std::string> argv, const std::string& gateway, const fs::path& dir) {
  argv.insert(argv.begin(), ZELSMS_CLI_PATH);
  const auto start = Clock::now();
  MustRun(argv, Account(gateway), dir);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A batch whose window is closed: it makes its journal and exits with rows left (status 3).
void MakeOnly(std::vector<std::string> argv, const std::string& gateway, const fs::path& dir) {
  argv.insert(argv.begin(), ZELSMS_CLI_PATH);
  argv.insert(argv.end(), {"--sender", "10001234", "--window", ClosedWindow(), "--no-wait"});
  if (Spawn(argv, Account(gateway), (dir / "make.err").string()) != 3) {
    throw std::runtime_error("making the journal failed (see " + (dir / "make.err").string() + ")");
  }
}

std::string WriteList(const fs::path& dir, const std::string& name, int rows) {
  const fs::path path = dir / (name + ".csv");
  std::ofstream out(path);
  out << "to,message,id\n";
  for (int r = 1; r <= rows; ++r) {
    out << "0912" << 1000000 + r << ",Your appointment is tomorrow at 10:00; reply 1 to confirm," << name << '-' << r
        << '\n';
  }
  return path.string();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What psql prints for one query of the bench's own (no value from outside goes in).
std::string Psql(const std::string& socketDir, int port, const std::string& database, const std::string& sql) {
  const std::string command = "psql -X -A -t -q \"host=" + socketDir + " port=" + std::to_string(port) +
                              " user=zelsms dbname=" + database +
                              "\" -c \"" + sql + "\"";
  struct Close {
    void operator()(FILE* pipe) const { pclose(pipe); }
  };
  std::unique_ptr<FILE, Close> pipe(popen(command.c_str(), "r"));
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The bench's own PostgreSQL server, stopped and removed however the bench ends.
class PgServer {
 public:
  explicit PgServer(const fs::path& dir) : _dir(dir), _state((dir / "pg.state").string()) {
    MustRun({"sh", ZELSMS_PG_SERVER_SCRIPT, "start", _state}, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}, dir);
    std::ifstream state(_state);
    std::string port;
    std::getline(state, _socketDir);
    std::getline(state, port);
    _port = std::atoi(port.c_str());
  }
  ~PgServer() {
    Spawn({"sh", ZELSMS_PG_SERVER_SCRIPT, "stop", _state}, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}},
          (_dir / "stop.err").string());
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;
  [[nodiscard]] const std::string& SocketDir() const { return _socketDir; }
  [[nodiscard]] int Port() const { return _port; }

 private:
  fs::path _dir;
  std::string _state, _socketDir;
  int _port = 0;
};

int Bench(int argc, char** argv, const fs::path& dir);

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("zelsms-pg-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 1;
  try {
    status = Bench(argc, argv, dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  fs::remove_all(dir);
  return status;
}

namespace {

int Bench(int argc, char** argv, const fs::path& dir) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int sizeRows = argc > 3 ? std::atoi(argv[3]) : 100'000;
  const PgServer server(dir);
  const std::string& socketDir = server.SocketDir();
  (void)Psql(socketDir, server.Port(), "postgres", "CREATE DATABASE zelsms_bench");
  const std::string uri = "postgresql:///zelsms_bench?host=" + socketDir + "&port=" + std::to_string(server.Port()) + "&user=zelsms";

  zelsms::testing::SandboxProcess sandbox({"--keep-alive", "--credit", "2000000000", "--deliver-after", "600"});
  const std::string gateway = sandbox.BaseUrl();
  const std::vector<std::string> common = {"--sender", "10001234", "--parallel", "8"};

  std::vector<double> onSqlite, onPg, ratios;
  for (int run = 0; run < runs; ++run) {
    const std::string a = WriteList(dir, "sqlite" + std::to_string(run), rows);
    const std::string b = WriteList(dir, "pg" + std::to_string(run), rows);
    std::vector<std::string> argsA = {"batch", a};
    std::vector<std::string> argsB = {"batch", b, "--journal", uri};
    argsA.insert(argsA.end(), common.begin(), common.end());
    argsB.insert(argsB.end(), common.begin(), common.end());
    const double tA = Zelsms(argsA, gateway, dir);
    const double tB = Zelsms(argsB, gateway, dir);
    onSqlite.push_back(tA);
    onPg.push_back(tB);
    ratios.push_back(tA / tB);
  }
  std::printf("| measurement (%d rows, `--parallel 8`, no rate cap, median of %d) | result |\n|---|---|\n", rows, runs);
  std::printf("| `zelsms batch`, journal in SQLite | **%.0f rows/s** (%.2f s) |\n", rows / Median(onSqlite),
              Median(onSqlite));
  std::printf("| `zelsms batch --journal postgresql://…` | **%.0f rows/s** (%.2f s) |\n", rows / Median(onPg),
              Median(onPg));
  std::printf("| PostgreSQL / SQLite, rows a second, paired | **%.2f ×** |\n", Median(ratios));

  // The room rows take: made by a batch whose window is closed, so that nothing is sent, in
  // a schema of their own (the runs above left theirs, and their rows' older versions).
  const std::string big = WriteList(dir, "size", sizeRows);
  MakeOnly({"batch", big}, gateway, dir);
  MakeOnly({"batch", big, "--journal", uri, "--pg-schema", "size"}, gateway, dir);
  const double pgBytes = std::atof(
      Psql(socketDir, server.Port(), "zelsms_bench",
           "SELECT pg_total_relation_size('size.rows') + pg_total_relation_size('size.ids')").c_str());
  std::error_code error;
  const double sqliteBytes = static_cast<double>(fs::file_size(big + ".journal", error));
  const double scale = 1e6 / sizeRows;
  std::printf("\n| journal, per 1,000,000 rows (from %d rows) | tables and indexes |\n|---|---|\n", sizeRows);
  std::printf("| SQLite file | %.0f MB |\n", sqliteBytes * scale / 1e6);
  std::printf("| PostgreSQL: rows and ids, with their indexes | %.0f MB |\n", pgBytes * scale / 1e6);

  return 0;
}

}  // namespace
