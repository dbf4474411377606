// What an Outbox holds while it lives: its plan, its connections (the registration's, one a
// worker, one for other threads' questions, one for tracking), its number rules and its
// rates. Shared by the service's own files (Outbox, OutboxDrain, OutboxTracking).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Exclusions.h"
#include "Numbers.h"
#include "OutboxStore.h"
#include "RateLimiter.h"
#include "zelsms/batch/Outbox.h"

namespace zelsms::batch {

struct Outbox::State {
  explicit State(const OutboxPlan& p) : plan(p), clock(ClockOf(p.clock)) {}

  OutboxPlan plan;
  Clock& clock;
  std::unique_ptr<OutboxStore> main;  // the registration's, and the heartbeat's
  std::mutex mainMutex;
  int failedBeats = 0;  // heartbeats in a row that could not reach the queue (under mainMutex)
  std::vector<std::unique_ptr<OutboxStore>> workers;
  std::unique_ptr<OutboxStore> side;  // Depth, from other threads
  std::mutex sideMutex;
  std::unique_ptr<OutboxStore> tracking;
  std::unique_ptr<Numbers> numbers;
  std::unique_ptr<Exclusions> exclusions;
  // The account's budget where the queue's database keeps one for all its senders, else the
  // service's own; `rateOf` is the account it was taken for (none: not taken yet).
  std::unique_ptr<RateBudget> rate;
  std::optional<Account> rateOf;
  std::atomic<bool> accountRefused{false};
  // Out of credit: no row starts before this (the clock's time since its epoch), since each
  // would be answered the same, at the cost of a request.
  std::atomic<Clock::Duration::rep> noSendsBefore{0};

  [[nodiscard]] OutboxIdentity& Identity() { return main->Identity(); }
  // Before a drain: the budget of the account the gateway's senders send for.
  void RateFor(const Account& account);
};

}  // namespace zelsms::batch
