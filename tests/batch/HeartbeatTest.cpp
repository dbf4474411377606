// A sender's heartbeat, on the virtual clock with a lease of the test's: a request may start
// while the lease was renewed within half its length, and not once it was seen lapsed or
// could not be renewed in time (a link cut: every renewal fails).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <zelsms/batch/Errors.h>

#include "Heartbeat.h"
#include "VirtualClock.h"

namespace zelsms::batch {
namespace {

using namespace std::chrono_literals;

enum class Renewal { Renewed, Lapsed, Fails };

struct Lease : SenderLease {
  Renewal renewal;
  std::atomic<int>& renewed;
  std::atomic<int>& stopped;
  Lease(Renewal r, std::atomic<int>& n, std::atomic<int>& s) : renewal(r), renewed(n), stopped(s) {}
  bool Renew() override {
    if (renewal == Renewal::Fails) throw StorageError(StorageError::When::Writing, "db", "the link is cut");
    ++renewed;
    return renewal == Renewal::Renewed;
  }
  void SettleLapsed() override {}
  void Stop() override { ++stopped; }
};

TEST(Heartbeat, ARequestStartsOnlyWhileTheLeaseWasRenewedWithinHalfOfIt) {
  struct Case {
    const char* name;
    Renewal renewal;
    bool aliveAt14s, aliveAt16s, aliveAt100s, lapsed;
  };
  for (const Case& c : {Case{"renewed every beat", Renewal::Renewed, true, true, true, false},
                        Case{"seen lapsed at the first beat (10 s)", Renewal::Lapsed, false, false, false, true},
                        Case{"never renewed: dead from half the lease on", Renewal::Fails, true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    testing::VirtualClock clock;
    std::atomic<int> renewed{0}, stopped{0};
    {
      const ClockThread running(clock);
      Heartbeat beat(std::make_unique<Lease>(c.renewal, renewed, stopped), 30s, clock);
      EXPECT_TRUE(beat.Alive());
      ASSERT_TRUE(clock.WaitFor(14s, {}));
      EXPECT_EQ(beat.Alive(), c.aliveAt14s);
      ASSERT_TRUE(clock.WaitFor(2s, {}));
      EXPECT_EQ(beat.Alive(), c.aliveAt16s);
      ASSERT_TRUE(clock.WaitFor(84s, {}));
      EXPECT_EQ(beat.Alive(), c.aliveAt100s);
      EXPECT_EQ(beat.Lapsed(), c.lapsed);
      beat.Stop();
      EXPECT_EQ(stopped.load(), 1);
    }
    EXPECT_EQ(stopped.load(), 1);  // given up once
    if (c.renewal == Renewal::Renewed) EXPECT_GE(renewed.load(), 9);  // every 10 s
    if (c.renewal == Renewal::Lapsed) EXPECT_EQ(renewed.load(), 1);   // never tried again
  }
}

}  // namespace
}  // namespace zelsms::batch
