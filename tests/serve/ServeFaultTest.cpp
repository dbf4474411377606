// `zelsms serve` under faults, through processes as they run in production: four writers
// (applications) insert rows into the outbox, some bad, some with a key already queued,
// some rolled back, while services drain it to the sandbox; a service is killed (SIGKILL)
// and started again, and on PostgreSQL a second one is stopped (SIGSTOP) past its lease and
// let go on. Then every committed row is sent, refused or unknown, nothing else is in the
// outbox, and the gateway took no send twice.
//
// Sized by ZELSMS_FAULT_ROWS (default 400, a few seconds; 20000 on a development machine) and
// seeded by ZELSMS_FAULT_SEED (default: a fresh seed, printed, so that a failing run can be
// repeated with it).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../batch/PgTestDatabase.h"
#include "ChildProcess.h"
#include "../cli/CliFixture.h"
#include "FaultLedger.h"
#include "QueueRows.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

using testing::BackgroundProgram;
using testing::CountSending;
using testing::CountSettled;
using testing::Environment;
using testing::Finished;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "S3cret-for-serve-fault-tests";
constexpr int kWriters = 4;
constexpr int kLeaseSeconds = 2;
// A service's rows in flight when it dies become unknown; a few fault events, each at most
// the rows one service has in hand.
constexpr std::size_t kUnknownAtMost = 100;

std::size_t FromEnvironment(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

class ServeFault : public testing::CliFixture {
 protected:
  ServeFault()
      : CliFixture("serve-fault", kPassword),
        rows(std::max<std::size_t>(kWriters, FromEnvironment("ZELSMS_FAULT_ROWS", 400))),
        seed(FromEnvironment("ZELSMS_FAULT_SEED", std::random_device{}())) {
    std::cout << "ZELSMS_FAULT_ROWS=" << rows << " ZELSMS_FAULT_SEED=" << seed << " (set both to repeat this run)"
              << std::endl;
  }

  // The service, draining `queue` at a rate that spreads the run over a few seconds, so that
  // the faults land while rows are still arriving.
  std::unique_ptr<BackgroundProgram> Serve(const std::string& queue) const {
    const std::string rate = std::to_string(std::max<std::size_t>(20, rows / 4));
    return std::make_unique<BackgroundProgram>(
        ZELSMS_CLI_PATH,
        std::vector<std::string>{"serve", "--queue", queue, "--sender", "10001234", "--region", "IR", "--lease",
                                 std::to_string(kLeaseSeconds), "--rate", rate},
        Account(sandbox.BaseUrl()));
  }

  void MakeQueue(const std::string& queue) const {
    const Finished made = Zelsms({"serve", "--queue", queue, "--create-only"}, Account(sandbox.BaseUrl()));
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The writers, spread over about three seconds together.
  std::vector<std::unique_ptr<BackgroundProgram>> StartWriters(const std::string& queue) const {
    const std::size_t each = rows / kWriters;
    const std::string perSecond = std::to_string(std::max<std::size_t>(10, each / 3));
    std::vector<std::unique_ptr<BackgroundProgram>> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(std::make_unique<BackgroundProgram>(
          ZELSMS_OUTBOX_WRITER_PATH,
          std::vector<std::string>{queue, std::to_string(w), std::to_string(kWriters), std::to_string(each),
                                   std::to_string(seed), perSecond},
          Environment{}));
    }
    return writers;
  }

  // Waits (bounded) until `settled` of the outbox's rows are done with, while every one of
  // `services` runs; a failure names why, with what each service said.
  [[nodiscard]] ::testing::AssertionResult AwaitSettled(const std::string& queue, long long settled,
                                                        const std::vector<BackgroundProgram*>& services) const {
    const auto deadline = Clock::now() + Patience();
    const auto said = [&] {
      std::string text;
      for (BackgroundProgram* service : services) text += "\n--- a service said:\n" + service->ErrorSoFar();
      return text;
    };
    while (CountSettled(queue) < settled) {
      for (BackgroundProgram* service : services) {
        (void)service->Wait(std::chrono::seconds(0));  // reaps one that has exited, so that it shows
        if (service->Pid() < 0) return ::testing::AssertionFailure() << "a service exited" << said();
      }
      if (Clock::now() > deadline) {
        return ::testing::AssertionFailure() << CountSettled(queue) << " of " << settled << " rows settled" << said();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  // Freezes `service` (SIGSTOP) at a moment when a row is marked sending, so that the fault
  // that follows lands with a request under way rather than between two; tries a while, and
  // leaves it frozen whichever way. Gives whether a row was in flight when it froze.
  [[nodiscard]] static bool FreezeMidSend(BackgroundProgram& service, const std::string& queue) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (CountSending(queue) <= 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(500));
      service.Signal(SIGSTOP);
      if (CountSending(queue) > 0 || Clock::now() >= deadline) return CountSending(queue) > 0;
      service.Signal(SIGCONT);
    }
  }

  testing::FaultLedger CollectWriters(std::vector<std::unique_ptr<BackgroundProgram>>& writers) const {
    testing::FaultLedger ledger;
    for (auto& writer : writers) {
      const Finished done = writer->Wait(std::chrono::seconds(120));
      EXPECT_EQ(done.status, 0) << done.err;
      ledger.AddWriter(done.out);
    }
    return ledger;
  }

  // Stops a service as systemd does, and expects it to end well.
  static void ExpectStopsCleanly(BackgroundProgram& service, const char* which) {
    service.Signal(SIGTERM);
    const Finished stopped = service.Wait(std::chrono::seconds(60));
    EXPECT_EQ(stopped.status, 0) << which << ": " << stopped.err;
  }

  void ExpectAccountedFor(const testing::FaultLedger& ledger, const std::string& queue) const {
    std::string error;
    const std::vector<testing::QueueRow> queued = testing::ReadQueue(queue, error);
    ASSERT_TRUE(error.empty()) << error;
    ledger.ExpectAccountedFor(queued, sandbox.Log(), kUnknownAtMost);
  }

  // Rows the service can be expected to have settled once `share` of the writers' work is in.
  [[nodiscard]] long long Share(double share) const { return static_cast<long long>(rows * share); }
  [[nodiscard]] std::chrono::seconds Patience() const { return std::chrono::seconds(60 + rows / 100); }

  const std::size_t rows;
  const std::uint64_t seed;
  testing::SandboxProcess sandbox{{"--keep-alive", "--credit", "100000000", "--deliver-after", "600"},
                                  {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(ServeFault, TwoServicesOnPostgresqlOneKilledOneStoppedPastItsLease) {
  batch::testing::PgTestDatabase database;
  const std::string queue = database.Uri();
  ASSERT_NO_FATAL_FAILURE(MakeQueue(queue));
  std::unique_ptr<BackgroundProgram> killed = Serve(queue);
  std::unique_ptr<BackgroundProgram> stopped = Serve(queue);
  auto writers = StartWriters(queue);

  ASSERT_TRUE(AwaitSettled(queue, Share(0.2), {killed.get(), stopped.get()}));
  // A row marked sending may be the other service's: then this one dies between two sends.
  std::cout << "killed with a row in flight: " << FreezeMidSend(*killed, queue) << std::endl;
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait().status, -1);
  const std::unique_ptr<BackgroundProgram> restarted = Serve(queue);

  ASSERT_TRUE(AwaitSettled(queue, Share(0.45), {restarted.get(), stopped.get()}));
  std::cout << "stopped with a row in flight: " << FreezeMidSend(*stopped, queue) << std::endl;
  // The fault itself, not a wait for an outcome: frozen until its lease has run out.
  std::this_thread::sleep_for(std::chrono::seconds(kLeaseSeconds) + std::chrono::milliseconds(1500));
  stopped->Signal(SIGCONT);

  const testing::FaultLedger ledger = CollectWriters(writers);
  ASSERT_TRUE(AwaitSettled(queue, static_cast<long long>(ledger.Committed()), {restarted.get(), stopped.get()}));
  ExpectStopsCleanly(*restarted, "the restarted service");
  ExpectStopsCleanly(*stopped, "the service stopped and let go on");
  ExpectAccountedFor(ledger, queue);
}

TEST_F(ServeFault, OneServiceOnSqliteKilledAndStartedAgain) {
  const std::string queue = home + "/outbox.db";
  ASSERT_NO_FATAL_FAILURE(MakeQueue(queue));
  std::unique_ptr<BackgroundProgram> killed = Serve(queue);
  auto writers = StartWriters(queue);

  ASSERT_TRUE(AwaitSettled(queue, Share(0.3), {killed.get()}));
  EXPECT_TRUE(FreezeMidSend(*killed, queue)) << "no row marked sending: " << killed->ErrorSoFar();
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait().status, -1);
  const std::unique_ptr<BackgroundProgram> restarted = Serve(queue);

  const testing::FaultLedger ledger = CollectWriters(writers);
  ASSERT_TRUE(AwaitSettled(queue, static_cast<long long>(ledger.Committed()), {restarted.get()}));
  ExpectStopsCleanly(*restarted, "the restarted service");
  ExpectAccountedFor(ledger, queue);
}

}  // namespace
}  // namespace zelsms
