// outbox_writer: one application that queues text messages by inserting rows into the outbox,
// for the service's fault tests and figures. It prints a line for each attempt:
//   committed KIND KEY MICROSECONDS   the commit returned at that time (since the epoch)
//   duplicate KIND KEY                the database refused the key, queued already
//   rolledback KIND KEY               the transaction was rolled back, as the writer meant
// Usage: outbox_writer QUEUE WRITER WRITERS ROWS SEED [PER_SECOND [faults|plain [PER_COMMIT]]]
//   QUEUE a postgresql:// URI or a SQLite file; WRITER this writer's number among WRITERS;
//   PER_SECOND attempts a second (0, the default: as fast as the database takes them);
//   faults (the default) mixes in bad rows, repeated keys and rollbacks, plain writes good
//   rows only, PER_COMMIT of them in one transaction (default 1). With faults, on PostgreSQL,
//   writers of odd number queue through zelsms_enqueue(...) and the others by INSERT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "OutboxInsert.h"
#include "RowMix.h"

namespace {

using zelsms::testing::Attempt;
using zelsms::testing::Inserted;

struct Plan {
  std::string queue;
  int writer = 0, writers = 1;
  std::size_t rows = 0, perCommit = 1;
  std::uint64_t seed = 0;
  double perSecond = 0;
  bool faults = true;
};

bool Parse(int argc, char** argv, Plan& plan) {
  if (argc < 6 || argc > 9) return false;
  plan.queue = argv[1];
  plan.writer = std::atoi(argv[2]);
  plan.writers = std::atoi(argv[3]);
  plan.rows = std::strtoull(argv[4], nullptr, 10);
  plan.seed = std::strtoull(argv[5], nullptr, 10);
  if (argc > 6) plan.perSecond = std::strtod(argv[6], nullptr);
  if (argc > 7) plan.faults = std::string(argv[7]) != "plain";
  if (argc > 8) plan.perCommit = std::strtoull(argv[8], nullptr, 10);
  return plan.writers >= 1 && plan.writer >= 0 && plan.writer < plan.writers && plan.perSecond >= 0 &&
         plan.perCommit >= 1 && (!plan.faults || plan.perCommit == 1);
}

long long MicrosecondsNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Print(Inserted inserted, const std::vector<Attempt>& rows, long long at) {
  static const char* const kOutcome[] = {"committed", "duplicate", "rolledback"};
  for (const Attempt& row : rows) {
    const std::string kind(zelsms::testing::KindName(row.kind));
    if (inserted == Inserted::Committed) {
      std::printf("%s %s %s %lld\n", kOutcome[0], kind.c_str(), row.key.c_str(), at);
    } else {
      std::printf("%s %s %s\n", kOutcome[static_cast<int>(inserted)], kind.c_str(), row.key.c_str());
    }
  }
}

void Write(const Plan& plan) {
  const auto outbox = zelsms::testing::OpenOutbox(plan.queue, plan.faults && plan.writer % 2 == 1);
  zelsms::testing::RowMix mix(plan.writer, plan.writers, plan.seed, plan.faults);
  std::vector<std::string> committed;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < plan.rows;) {
    if (plan.perSecond > 0) {
      // Paced from the start rather than from the last insert, so that a slow commit is made up.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(done / plan.perSecond)));
    }
    std::vector<Attempt> rows;
    while (rows.size() < plan.perCommit && done + rows.size() < plan.rows) rows.push_back(mix.Next(committed));
    done += rows.size();
    const Inserted inserted = outbox->Insert(rows, rows.front().commit);
    Print(inserted, rows, MicrosecondsNow());
    if (inserted == Inserted::Committed) {
      for (const Attempt& row : rows) committed.push_back(row.key);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  if (!Parse(argc, argv, plan)) {
    std::fprintf(stderr, "usage: outbox_writer QUEUE WRITER WRITERS ROWS SEED [PER_SECOND [faults|plain [PER_COMMIT]]]\n");
    return 2;
  }
  try {
    Write(plan);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "outbox_writer %d: %s\n", plan.writer, error.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
