// What the in-process batch tests share: a home folder of their own for batch files and
// journals (removed after the test), files written into it, a plan with the settings every
// test starts from, a journal's rows as its report reads them, and SQL run on a journal from
// outside the engine, the way a person with the sqlite3 shell would.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zelsms/batch/Report.h>
#include <zelsms/batch/Run.h>

#include "VirtualClock.h"

namespace zelsms::batch::testing {

class BatchFixture : public ::testing::Test {
 protected:
  // The home folder is /tmp/zelsms-<kind>-test-XXXXXX, so that a folder left by a crashed
  // test names the suite that left it.
  explicit BatchFixture(const std::string& kind);
  ~BatchFixture() override;

  // Writes `text` to `name` in the home folder (replacing it) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

  // A plan for `file`, journaled beside it, from one sender with `parallel` workers, on the
  // fixture's virtual clock.
  [[nodiscard]] Plan SendPlan(const std::string& file, std::size_t parallel);

  // The journal's rows by row number (from 1, in order).
  [[nodiscard]] static std::vector<ReportRow> Rows(const std::string& journal);

  std::string home;
  // Every in-process run's time, unless a case sets plan.clock to none. The cases that run on
  // the real clock, and why:
  // - Engine.ACrashLeavesOnlyMarkedRowsUnknownAndAResumeSendsNoRowTwice: its child process
  //   is killed mid-run, and how far ahead rows are marked follows how long a real commit
  //   takes against a row that takes a real second.
  // - Engine.AKillWhileTheWorkersWaitLeavesNoRowUnknownThatNeverLeft: its child process is
  //   killed by a thread of its own a real second and a half into a wait, which must still
  //   be going on then.
  VirtualClock time;
};

// The whole file as bytes.
[[nodiscard]] std::string Read(const std::string& path);
// Runs `sql` on the journal at `path`; a failure fails the test.
void Sql(const std::string& path, const char* sql);
// The first column of the first row `sql` gives, or -1 when it gives none or fails.
[[nodiscard]] std::int64_t Scalar(const std::string& path, const char* sql);

}  // namespace zelsms::batch::testing
