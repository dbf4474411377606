// What the outbox service asks of its queue, whatever holds it: each store (OutboxSqlite,
// OutboxPg) keeps its SQL, its transactions and its schema in its own files. A store is one
// connection, used by one thread at a time; Another() opens one more for the same service.
//
// The service's identity (the id its claims carry, and its lease) is shared by all the
// connections of one service, so that a re-registration after a lapse moves all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RateBudget.h"
#include "zelsms/batch/Outbox.h"
#include "zelsms/batch/RowState.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

struct OutboxRow {
  std::int64_t id = 0;
  std::string recipients, message, appKey, sender;
  std::optional<bool> ptp;
  std::int64_t priority = 0;
  int attempts = 0;
  double queuedSeconds = 0;  // since its insert, in the database's clock, as it was claimed
  std::int64_t service = 0;  // the service id it was claimed under
  // Why the store cannot read the row as an application meant it (SQLite keeps any value in
  // any column), or empty: such a row is claimed to be refused with this reason.
  std::string unreadable;
};

// One gateway id whose delivery is not final: of a row of one recipient (recipient 0), or of
// one recipient of a row of several (from 1, a row of zelsms_outbox_deliveries).
struct OutboxDelivery {
  std::int64_t row = 0;
  int recipient = 0;
  std::int64_t zelId = 0;
  double sinceSent = 0;  // seconds
  std::string state;  // delivery_state as last written; empty: never asked
};

// What a worker writes after an exchange, or after a check.
struct OutboxWrite {
  RowOutcome outcome;
  int attempts = 0;
  bool keepClaim = false;  // tried again at once by the same worker
  // Due again after this (deferred, or given back for later); none: as it is.
  std::optional<std::chrono::milliseconds> dueIn;
  std::vector<std::string> recipients;  // of a sent row of several: each one's number, in place
};
[[nodiscard]] inline OutboxWrite Written(RowOutcome outcome, int attempts, bool keepClaim = false,
                                         std::optional<std::chrono::milliseconds> dueIn = std::nullopt) {
  OutboxWrite write;
  write.outcome = std::move(outcome);
  write.attempts = attempts;
  write.keepClaim = keepClaim;
  write.dueIn = dueIn;
  return write;
}

struct OutboxIdentity {
  std::atomic<std::int64_t> service{0};
  std::atomic<bool> live{false};
  std::atomic<std::int64_t> renewedMs{0};  // steady clock, ms since its epoch
  std::atomic<bool> writable{true};

  // A connection that waits for a queue another program holds (SQLite's write lock) asks
  // whether the drain in progress was stopped, and tells its observer of a long wait. A drain
  // sets them for its length (Watching); outside one, nobody is told and nothing stops.
  void Watch(StopToken stop, OutboxObserver* observer) {
    const std::lock_guard lock(_watchMutex);
    _stop = stop;
    _observer = observer;
  }
  [[nodiscard]] bool StopRequested() {
    const std::lock_guard lock(_watchMutex);
    return _stop.Requested();
  }
  void TellBusy(double waitedSeconds) {
    const std::lock_guard lock(_watchMutex);
    if (_observer != nullptr) _observer->QueueBusy(waitedSeconds);
  }

 private:
  std::mutex _watchMutex;
  StopToken _stop;
  OutboxObserver* _observer = nullptr;
};

// For the length of a drain: OutboxIdentity::Watch, undone as it ends.
class Watching {
 public:
  Watching(OutboxIdentity& identity, StopToken stop, OutboxObserver& observer) : _identity(identity) {
    _identity.Watch(stop, &observer);
  }
  ~Watching() { _identity.Watch(StopToken(), nullptr); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  OutboxIdentity& _identity;
};

class OutboxStore {
 public:
  virtual ~OutboxStore() = default;

  // Another connection to the same queue, for another thread of the same service.
  [[nodiscard]] virtual std::unique_ptr<OutboxStore> Another() = 0;

  // Takes a service id (PostgreSQL: a row with a lease of `lease`; SQLite: the file's lock,
  // InputError when held) and settles what a dead predecessor left.
  virtual void Register(std::chrono::milliseconds lease, const std::string& name) = 0;
  // Extends the lease; false when it had lapsed (the service must register again).
  [[nodiscard]] virtual bool Renew(std::chrono::milliseconds lease) = 0;
  // Ends the registration of a service that stops (its lease given up, nothing held).
  virtual void Unregister() = 0;
  // Services whose lease lapsed: their marked rows become unknown, their claims are freed.
  // How many rows became unknown.
  virtual std::size_t Reap() = 0;

  // Up to `most` due rows, claimed for this service, in priority and then insertion order.
  [[nodiscard]] virtual std::vector<OutboxRow> Claim(std::size_t most) = 0;
  // How the database would run that claim now (EXPLAIN's lines); nothing is claimed.
  [[nodiscard]] virtual std::vector<std::string> ClaimPlan(std::size_t most) = 0;
  // Marks a claimed row sending, only while this service holds it and its lease is live in
  // the database's clock; false otherwise (the row must not be sent).
  [[nodiscard]] virtual bool MarkSending(const OutboxRow& row) = 0;
  // Writes what became of a row this service holds.
  virtual void Record(const OutboxRow& row, const OutboxWrite& write) = 0;
  // Gives back a claimed row that was not started.
  virtual void Release(const OutboxRow& row) = 0;

  // The app_key and recipients of every row but `id` whose app_key is one of `keys`.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> KeysTaken(
      std::int64_t id, const std::vector<std::string>& keys) = 0;

  [[nodiscard]] virtual std::vector<std::pair<RowState, std::size_t>> Depth() = 0;
  // The keys that named no unknown row.
  [[nodiscard]] virtual std::vector<std::string> ResendUnknown(const std::vector<std::string>& keys) = 0;

  [[nodiscard]] virtual std::vector<OutboxDelivery> OpenDeliveries(std::size_t most) = 0;
  // Writes one answer (each id's status and class) in one transaction, and rolls a row of
  // several recipients up from its children.
  struct DeliveryWrite {
    OutboxDelivery id;
    std::int64_t status = 0;
    std::string delivery;  // RowDelivery's name
    std::string stateName;
  };
  virtual void RecordDeliveries(const std::vector<DeliveryWrite>& writes) = 0;

  // A descriptor that becomes readable when the queue may have new rows (-1: none, poll), and
  // what to call once it has been.
  [[nodiscard]] virtual int WakeFd() = 0;
  virtual void Drain() = 0;

  // The budget the service's sends take their slots from when the queue's database keeps one
  // for `account` for every sender of it (services and batch runs alike), with the service's
  // cap (0: none); null where the service keeps its own (a file, or an account not known).
  [[nodiscard]] virtual std::unique_ptr<RateBudget> SharedRate(const Account& account, double cap, Clock& clock) {
    (void)account, (void)cap, (void)clock;
    return nullptr;
  }

  [[nodiscard]] virtual OutboxIdentity& Identity() = 0;
  // Made at random with the queue and never changed: the rows without an app_key are sent
  // under ids made from it and their own, so that two queues (or a queue made again) on one
  // account never send under one id.
  [[nodiscard]] virtual const std::string& QueueToken() const = 0;
};

// Opens `queue` (a file, or a postgresql:// URI with `pgSchema`), making the schema when
// missing; `identity` is shared with the service's other connections (none: a new one).
[[nodiscard]] std::unique_ptr<OutboxStore> OpenOutboxStore(const std::string& queue, const std::string& pgSchema,
                                                           std::shared_ptr<OutboxIdentity> identity = nullptr);

// Puts claimed rows in the order they are sent in: priority, then insertion. An UPDATE's
// RETURNING gives them in the order it changed them, not in its subquery's ORDER BY.
void InClaimOrder(std::vector<OutboxRow>& rows);

// What a row's state is called in the queue's state column.
[[nodiscard]] const char* OutboxStateName(RowState state);
// Every state of the queue, counted 0; and a count added to its state (by its name).
[[nodiscard]] std::vector<std::pair<RowState, std::size_t>> EmptyDepth();
void AddToDepth(std::vector<std::pair<RowState, std::size_t>>& depth, const std::string& name, std::size_t count);

// The two stores (OpenOutboxStore picks one).
[[nodiscard]] std::unique_ptr<OutboxStore> OpenSqliteOutbox(const std::string& queue,
                                                            std::shared_ptr<OutboxIdentity> identity);
[[nodiscard]] std::unique_ptr<OutboxStore> OpenPgOutbox(const std::string& uri, const std::string& schema,
                                                        std::shared_ptr<OutboxIdentity> identity);

inline constexpr const char* kOutboxLapsedReason = "the service that was sending it stopped before its answer";
inline constexpr const char* kOutboxStates = "'pending','sending','sent','refused','deferred','failed','unknown'";

}  // namespace zelsms::batch
