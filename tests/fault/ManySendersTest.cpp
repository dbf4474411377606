// Four `zelsms batch` processes on one campaign in PostgreSQL, against the sandbox, through
// what takes senders down: kill -9 and restarts, a freeze (SIGSTOP) past the lease and a
// thaw, and one sender's database link gone silent (a loopback proxy between it and the
// server) while a row of its is in flight; any sender that ends while rows are left is started
// again. At the end no row reached the gateway twice, none was lost, the only rows left
// `unknown` are ones in flight when their sender was lost, and the gateway's own clock saw
// the campaign's rate kept by all of them together.
//
// ZELSMS_FAULT_ROWS sizes it (400 by default, which lasts some seconds; 20000 is the full
// size); ZELSMS_FAULT_SEED replays a run's choices of whom to hit and when (each run prints
// its seed).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "GatewayLog.h"
#include "PgTestDatabase.h"
#include "SandboxProcess.h"
#include "TcpProxy.h"

namespace zelsms {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "S3cret-for-fault-tests";
constexpr const char* kCampaign = "fault";
constexpr int kSenders = 4;
constexpr int kProxied = kSenders - 1;  // the sender whose database link the test cuts

// A sanitizer slows every process several times over: the lease leaves a heartbeat more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLeaseSeconds = 6;
#else
constexpr int kLeaseSeconds = 3;
#endif
// From a fault to counting its rows: the server finishes what it was given before.
constexpr auto kSettle = 200ms;
// How far the gateway's stamp of a send may stand from its slot in the shared rate.
constexpr auto kJitter = 20ms;

std::size_t Rows() {
  const char* rows = std::getenv("ZELSMS_FAULT_ROWS");
  return rows != nullptr && std::atol(rows) > 0 ? static_cast<std::size_t>(std::atol(rows)) : 400;
}

std::uint32_t Seed() {
  const char* seed = std::getenv("ZELSMS_FAULT_SEED");
  return seed != nullptr && *seed != '\0' ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10))
                                          : std::random_device{}();
}

std::string List(std::size_t rows) {
  std::string csv = "to,message,id\n";
  for (std::size_t r = 1; r <= rows; ++r) {
    csv += "0912" + std::to_string(1000000 + r) + ",reminder " + std::to_string(r) + ",r" + std::to_string(r) + "\n";
  }
  return csv;
}

// Polls `done` until it holds or `bound` passes; false then.
bool Await(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  for (const auto until = Clock::now() + bound; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The state letter of /proc/PID/stat, after the name in parentheses: T stopped by SIGSTOP,
// Z ended and not yet reaped.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');
  return name != std::string::npos && name + 2 < text.size() ? text[name + 2] : '?';
}

// A sender lost to the test's hand, and the rows it had in flight then.
struct Loss {
  std::string how;
  std::set<std::string> inFlight;
};

class ManySenders : public testing::CliFixture {
 protected:
  ManySenders() : CliFixture("fault", kPassword), rows(Rows()), rate(std::clamp(rows / 8.0, 25.0, 1000.0)) {}

  // The campaign's row ids in `states` (an SQL list), claimed by the process `pid` (any when
  // 0): how the test sees a sender's rows in the database, which no fault reaches.
  std::set<std::string> RowIds(const std::string& states, pid_t pid = 0) const {
    std::string sql = "SELECT r.id FROM zelsms.rows r WHERE r.state IN (" + states + ")";
    if (pid != 0) {
      sql += " AND r.claimed_by IN (SELECT id FROM zelsms.senders WHERE pid = " + std::to_string(pid) + ")";
    }
    std::set<std::string> ids;
    for (const auto& row : database.Query(sql)) ids.insert(row.at(0));
    return ids;
  }
  std::size_t Count(const std::string& states) const {
    const std::int64_t n = database.Scalar("SELECT count(*) FROM zelsms.rows WHERE state IN (" + states + ")");
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  // Every lease `pid` has held has run out in the server's clock.
  bool Lapsed(pid_t pid) const {
    return database.Scalar("SELECT count(*) FROM zelsms.senders WHERE pid = " + std::to_string(pid) +
                           " AND lease_until > now() AND NOT stopped") == 0;
  }

  std::vector<std::string> Arguments(int slot, bool makes) const {
    const std::string uri = slot == kProxied ? database.TcpUri(databaseLink.Port()) : database.Uri();
    std::vector<std::string> arguments = {"batch"};
    if (makes) arguments.insert(arguments.end(), {list, "--sender", "10001234", "--rate", std::to_string(rate)});
    arguments.insert(arguments.end(), {"--journal", uri, "--campaign", kCampaign, "--lease",
                                       std::to_string(kLeaseSeconds), "--parallel", "4", "--json"});
    return arguments;
  }
  void Start(int slot, bool makes = false) {
    const std::string gateway = "http://127.0.0.1:" + std::to_string(gatewayLink.Port());
    senders[slot] = std::make_unique<BackgroundProgram>(ZELSMS_CLI_PATH, Arguments(slot, makes), Account(gateway));
    ++started;
  }
  pid_t Pid(int slot) const { return senders[slot]->Pid(); }

  // The rows `slot` had marked and not written back once its loss has taken hold: a moment
  // after, so that what the server was given before is in, and well before its lease runs
  // out and another sender makes them unknown.
  void RecordLoss(int slot, const std::string& how) {
    std::this_thread::sleep_for(kSettle);
    losses.push_back({how + " of sender " + std::to_string(slot), RowIds("'sending'", Pid(slot))});
  }

  // One of the senders but the proxied one that still runs, drawn at random; -1 when none.
  int AnyRunning(std::mt19937& random) const {
    std::vector<int> running;
    for (int slot = 0; slot < kProxied; ++slot) {
      if (Pid(slot) > 0 && StateOf(Pid(slot)) != 'Z') running.push_back(slot);
    }
    if (running.empty()) return -1;
    return running[std::uniform_int_distribution<std::size_t>(0, running.size() - 1)(random)];
  }

  void KillAndRestart(std::mt19937& random) {
    const int slot = AnyRunning(random);
    if (slot < 0) return;
    senders[slot]->Signal(SIGKILL);
    // Reaped only once its rows are counted: its process id names its rows till then.
    RecordLoss(slot, "kill -9");
    EXPECT_EQ(senders[slot]->Wait(10s).status, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
    Start(slot);
  }

  // Whether `request` (what a sender gives the gateway) sends a row the process `pid` holds.
  bool Sends(std::string_view request, pid_t pid) const {
    static const std::regex ids(R"(yourMessageIds=(r\d+))");
    std::cmatch id;
    if (!std::regex_search(request.begin(), request.end(), id, ids)) return false;
    return database.Scalar("SELECT count(*) FROM zelsms.rows r JOIN zelsms.senders s ON s.campaign = r.campaign "
                           "AND s.id = r.claimed_by WHERE r.id = '" + id[1].str() + "' AND s.pid = " +
                           std::to_string(pid)) > 0;
  }

  // Cuts the proxied sender's database link while a row of its is in flight: the moment one
  // of its requests leaves, the row is marked and its answer is yet to be written back.
  bool CutInFlight() {
    gatewayLink.WatchClients([this, pid = Pid(kProxied)](std::string_view request) {
      if (!Sends(request, pid)) return false;
      databaseLink.Silence();
      return true;
    });
    const bool cut = Await([&] { return databaseLink.Silent(); }, 30s);
    gatewayLink.WatchClients(nullptr);
    if (!cut) return false;
    RecordLoss(kProxied, "cut link");
    return !losses.back().inFlight.empty();
  }

  // One sender frozen and another's link cut, at once, both until their leases ran out.
  void FreezeAndCut(std::mt19937& random) {
    const int frozen = AnyRunning(random);
    ASSERT_GE(frozen, 0) << "no sender left to freeze";
    senders[frozen]->Signal(SIGSTOP);
    EXPECT_TRUE(Await([&] { return StateOf(Pid(frozen)) == 'T'; }, 5s));
    RecordLoss(frozen, "SIGSTOP");
    EXPECT_TRUE(CutInFlight()) << "sender " << kProxied << " had no row in flight to cut";
    const auto bound = std::chrono::seconds(4 * kLeaseSeconds);
    EXPECT_TRUE(Await([&] { return Lapsed(Pid(frozen)) && Lapsed(Pid(kProxied)); }, bound));
    senders[frozen]->Signal(SIGCONT);
    databaseLink.Restore();
  }

  // Until every row is done: a sender that has ended is started again (as a joiner) while
  // rows are left; then every sender has ended.
  void Finish() {
    bool running[kSenders];
    std::fill(std::begin(running), std::end(running), true);
    const auto until = Clock::now() + std::chrono::seconds(60 + static_cast<int>(3 * rows / rate));
    while (Clock::now() < until) {
      const bool left = Count("'pending', 'sending', 'deferred', 'failed'") > 0;
      for (int slot = 0; slot < kSenders; ++slot) {
        if (!running[slot]) continue;
        const testing::Finished done = senders[slot]->Wait(0s);
        if (Pid(slot) > 0) continue;
        EXPECT_NE(done.status, -1) << "sender " << slot << " ended by a signal of nobody's:\n" << done.err;
        if (done.status != 0) std::cout << "sender " << slot << " ended " << done.status << ": " << done.err;
        running[slot] = left;
        if (left) Start(slot);
      }
      if (!left && std::none_of(std::begin(running), std::end(running), [](bool r) { return r; })) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the campaign did not finish: " << Count("'pending', 'sending', 'deferred', 'failed'")
                  << " rows left";
  }

  const std::size_t rows;
  const double rate;
  batch::testing::PgTestDatabase database;
  testing::SandboxProcess sandbox{{"--keep-alive", "--credit", "100000000", "--deliver-after", "600"},
                                  {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  // The proxied sender's link to the database (the one cut), and every sender's to the
  // gateway (one address, so one account's rate for all), whose requests say when a row of
  // the proxied sender's is in flight.
  testing::TcpProxy databaseLink{database.TcpPort()};
  testing::TcpProxy gatewayLink{std::stoi(sandbox.BaseUrl().substr(sandbox.BaseUrl().rfind(':') + 1))};
  std::string list = Write("list.csv", List(rows));
  std::unique_ptr<BackgroundProgram> senders[kSenders];
  int started = 0;
  std::vector<Loss> losses;
};

TEST_F(ManySenders, NoRowIsSentTwiceOrLostThroughKillsFreezesAndACutLink) {
  const std::uint32_t seed = Seed();
  std::cout << "fault seed " << seed << " (ZELSMS_FAULT_SEED=" << seed << " replays it), " << rows << " rows at "
            << rate << " a second, lease " << kLeaseSeconds << " s" << std::endl;
  std::mt19937 random(seed);
  const auto began = Clock::now();
  Start(0, true);
  ASSERT_TRUE(Await([&] { return Count("'pending', 'sending', 'sent'") == rows; }, 60s))
      << senders[0]->ErrorSoFar();
  for (int slot = 1; slot < kSenders; ++slot) Start(slot);

  const auto progress = [&](double share) {
    const auto sent = static_cast<std::size_t>(share * static_cast<double>(rows));
    return Await([&] { return Count("'sent'") >= sent; }, std::chrono::seconds(60 + static_cast<int>(rows / rate)));
  };
  ASSERT_TRUE(progress(std::uniform_real_distribution<double>(0.05, 0.2)(random)));
  KillAndRestart(random);
  ASSERT_TRUE(progress(std::uniform_real_distribution<double>(0.25, 0.45)(random)));
  FreezeAndCut(random);
  // A larger campaign has room for more kills, at moments drawn in its second half.
  std::vector<double> later(rows / 10'000);
  for (double& share : later) share = std::uniform_real_distribution<double>(0.5, 0.9)(random);
  std::sort(later.begin(), later.end());
  for (const double share : later) {
    if (!progress(share)) break;
    KillAndRestart(random);
  }
  Finish();

  const testing::GatewaySends gateway = testing::ReadGatewayLog(sandbox.Log());
  const std::set<std::string> sent = RowIds("'sent'"), unknown = RowIds("'unknown'");
  std::set<std::string> inFlight;
  for (const Loss& loss : losses) {
    std::cout << loss.how << ": " << loss.inFlight.size() << " rows in flight" << std::endl;
    inFlight.insert(loss.inFlight.begin(), loss.inFlight.end());
  }
  std::cout << sent.size() << " rows sent, " << unknown.size() << " unknown, " << started << " senders started, "
            << gateway.busiestSecond << " sends in the busiest second, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms"
            << std::endl;

  // Nothing reached the gateway twice, and every row is done: sent, or unknown.
  EXPECT_EQ(gateway.repeats, 0u);
  for (const auto& [id, times] : gateway.fresh) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(sent.size() + unknown.size(), rows);
  // None lost: a row the journal calls sent reached the gateway, and whatever reached it is
  // a row the journal calls sent or unknown.
  for (const std::string& id : sent) EXPECT_EQ(gateway.fresh.count(id), 1u) << id;
  for (const auto& [id, times] : gateway.fresh) EXPECT_TRUE(sent.count(id) + unknown.count(id) == 1) << id;
  // Only a lost sender's in-flight rows are unknown.
  for (const std::string& id : unknown) EXPECT_EQ(inFlight.count(id), 1u) << id << " is unknown";
  // One rate for all: over any second, at most the rate and one send per sender, give or
  // take what leaves within kJitter of its slot (a loaded machine stalls a send, and the
  // next ones reach the gateway close behind it).
  const auto jitter = static_cast<std::size_t>(std::ceil(rate * std::chrono::duration<double>(kJitter).count()));
  EXPECT_LE(gateway.busiestSecond, static_cast<std::size_t>(rate) + static_cast<std::size_t>(started) + jitter);
}

}  // namespace
}  // namespace zelsms
