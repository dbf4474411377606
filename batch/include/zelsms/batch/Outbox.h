// The outbox: a table that any application inserts messages into (zelsms_outbox, in a SQLite
// file or in the application's PostgreSQL database), drained by a service that sends each row
// at most once and writes back what became of it. The engine side of `zelsms serve`: no
// signals, no options, no exit codes; the caller says when to stop (a StopToken) and hears
// of what happens through an OutboxObserver.
//
// A row is claimed (due, in priority then insertion order), checked (a row that cannot be
// sent is refused with its reason), marked sending (only while the service holds its claim
// and a live lease, in the database's clock), sent, and recorded. A service that dies leaves
// its marked rows to become unknown and its unmarked claims to be taken by the next: on
// PostgreSQL when its lease lapses (another service frees them), on SQLite when the next
// service takes the file's lock. Unknown rows are never sent again by the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelsms/batch/Clock.h"
#include "zelsms/batch/RowState.h"
#include "zelsms/batch/Sender.h"
#include "zelsms/batch/Track.h"
#include "zelsms/batch/Window.h"

namespace zelsms::batch {

// The version of the queue's schema this release makes and reads (zelsms_outbox_meta).
inline constexpr int kOutboxSchemaVersion = 1;

// What the service does, as it happens; called from its threads, so it must be thread-safe.
class OutboxObserver {
 public:
  virtual ~OutboxObserver() = default;
  // Rows claimed at once by one worker.
  virtual void Claimed(std::size_t /*rows*/) {}
  // A row's new state; seconds from its insert to the answer; the gateway exchange's seconds
  // (0 for a row refused before any exchange).
  virtual void Finished(RowState /*state*/, double /*queuedSeconds*/, double /*exchangeSeconds*/) {}
  // Recipients whose delivery class or state changed in one tracking answer.
  virtual void DeliveryChanged(std::size_t /*count*/) {}
  // The rate in force changed, following the gateway's "too many" (0: no limit).
  virtual void RateInForce(double /*perSecond*/) {}
  // The queue's file has been held by other connections (applications writing) for this
  // long; the service goes on waiting. Told once a wait is long, and now and then after.
  virtual void QueueBusy(double /*waitedSeconds*/) {}
};

// Where the queue is, and what the service does with it.
struct OutboxPlan {
  std::string queue;                // a SQLite file's path, or a postgresql:// URI
  std::string pgSchema = "public";  // in PostgreSQL: the application's schema that holds the table
  std::string sender;               // for rows whose sender is NULL or empty
  bool ptp = false;                 // for rows whose ptp is NULL
  // The poll between looks at the queue when nothing wakes the service (inotify on SQLite,
  // NOTIFY on PostgreSQL), and the lease a PostgreSQL service holds, renewed every third of it.
  std::chrono::milliseconds every{std::chrono::seconds(1)};
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  double rate = 0;                     // sends a second over all workers; 0: none (RateLimiter)
  std::optional<DailyWindow> window;   // rows start only inside it (local time)
  std::vector<std::string> exclude;    // exclusion files, read when the service starts
  std::optional<std::string> region;   // numbers parsed there: invalid ones are refused
  std::size_t parallel = 4;            // workers, each with a connection of its own
  std::size_t claimAtOnce = 8;         // rows a worker claims in one statement
  // "Not now" answers (and a gateway that keeps saying "too many") are due again after this.
  std::chrono::milliseconds deferredWait{std::chrono::minutes(5)};
  // Delivery tracking (Serve with a DeliverySource): how often, and when to give up on an id.
  std::chrono::milliseconds trackEvery{std::chrono::seconds(30)};
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(72)};
  std::size_t idsPerRequest = kDefaultIdsPerRequest;
  std::string serviceName;  // what the service registers as (host:pid); empty: made
  Clock* clock = nullptr;   // none: the real clock
};

// The two ways a row goes: as a group message, or point to point (its ptp column).
struct OutboxSenders {
  Sender& group;
  Sender& pointToPoint;
};

// Makes the queue's tables (and in PostgreSQL its function and trigger) where they are
// missing, and checks their version. InputError for a queue that cannot be named so or was
// made by a newer release; StorageError when it cannot be reached or written.
void CreateOutbox(const std::string& queue, const std::string& pgSchema);

// Makes the unknown rows of these app_keys pending again, attempts back to 0, so that the
// service sends them. Gives the keys that named no unknown row (nothing done for them); a
// key given twice counts once.
[[nodiscard]] std::vector<std::string> ResendUnknown(const std::string& queue, const std::string& pgSchema,
                                                     const std::vector<std::string>& appKeys);

class OutboxStore;

class Outbox {
 public:
  // Opens the queue (making its schema when missing), and registers the service: on
  // PostgreSQL with a lease, on SQLite with the file's lock (InputError when another service
  // holds it). Rows a dead predecessor left are settled at once: marked ones unknown, claims
  // freed.
  explicit Outbox(const OutboxPlan& plan);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Runs until `stop`: claims and sends what is due, wakes on inserts (or polls), renews the
  // lease, frees the claims of services whose lease lapsed, and with `delivery` tracks what
  // was sent. Once stopped, no row starts; requests in flight finish and are recorded; rows
  // claimed and not started are given back. Raises StorageError when the queue fails.
  void Serve(OutboxSenders senders, DeliverySource* delivery, StopToken stop, OutboxObserver& observer);

  // One drain: sends every row due now (and those that become due meanwhile), then returns
  // the number of rows it finished. No heartbeat: the lease must outlast it.
  std::size_t Pass(OutboxSenders senders, StopToken stop, OutboxObserver& observer);
  // One round of delivery questions about the sent rows not final yet; ids whose state changed.
  std::size_t TrackPass(DeliverySource& delivery, StopToken stop, OutboxObserver& observer);
  // Renews the lease (re-registering when it lapsed) and frees lapsed services' rows: what
  // the heartbeat does. A queue it cannot reach is told by Writable(); after a whole lease of
  // such beats (three in a row) it raises the StorageError, and Serve ends with it.
  void Heartbeat();

  // After Serve or Pass: the gateway refused the account (kAccountRefusedAnswer), so the
  // drain stopped, the row it answered so left pending.
  [[nodiscard]] bool AccountRefused() const;

  // Settings that a service may change while it runs (a re-read config): between Serve calls.
  void Reconfigure(const std::string& sender, bool ptp, double rate, const std::optional<DailyWindow>& window);
  // Reads the exclusion files again (an opt-out list that grew), between Serve calls; raises
  // InputError as the constructor does, and keeps the lists it had then.
  void ReloadExclusions();

  // From any thread: the rows by state (each state once, zero included; StorageError when the
  // queue cannot be read), and the health, which never throws.
  [[nodiscard]] std::vector<std::pair<RowState, std::size_t>> Depth();
  // How the queue's database would run a claim of `most` rows now (EXPLAIN, or SQLite's
  // EXPLAIN QUERY PLAN, one line each), nothing claimed: a big backlog must be read through
  // the partial index zelsms_outbox_due, not scanned and sorted.
  [[nodiscard]] std::vector<std::string> ClaimPlan(std::size_t most);
  [[nodiscard]] bool HoldsLease() const;
  [[nodiscard]] bool Writable() const;
  [[nodiscard]] double LeaseAgeSeconds() const;  // since the last renewal that succeeded

  struct State;

 private:
  std::unique_ptr<State> _state;
};

}  // namespace zelsms::batch
