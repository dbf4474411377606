// Delivery tracking: asks the gateway (GetSmsDelivery) for the state of every gateway id of
// the journal's sent rows that is not final yet, many ids a request, and writes each answer
// into the journal in one transaction of its own, so that a crash loses at most the answer in
// flight and a second run goes on from what the first recorded. With `watch` it asks again
// until every id is final or has been given up on (expired).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include <zelsms/DateTime.h>
#include <zelsms/TransportOptions.h>

#include "zelsms/batch/Clock.h"
#include "zelsms/batch/Delivery.h"
#include "zelsms/batch/Run.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

// The seam between tracking and the gateway: one GetSmsDelivery exchange for ids joined by
// commas, raw. Tests put a source of their own here.
class DeliverySource {
 public:
  virtual ~DeliverySource() = default;
  // Must not throw for what the gateway or the network did.
  [[nodiscard]] virtual Exchange Ask(const std::string& zelIds) = 0;
};

inline constexpr std::size_t kDefaultIdsPerRequest = 100;
// The most ids one GET carries under kMaxGetUrlBytes: an id has at most 19 digits, and its
// comma is written %2C; 4 KiB is left for the address and the other fields.
inline constexpr std::size_t kMaxIdsPerRequest = (kMaxGetUrlBytes - 4096) / 22;

struct TrackPlan {
  std::string journal;  // a file, or a postgresql:// URI with the campaign and schema there
  std::string campaign;
  std::string pgSchema = "zelsms";
  std::size_t idsPerRequest = kDefaultIdsPerRequest;  // 1 to kMaxIdsPerRequest
  bool watch = false;
  // Between passes of a watch: `every`, doubled after each pass that changed nothing, up to
  // kMaxBackOff (or `every` when that is longer); after passes the gateway did not answer, as
  // PollPace backs off.
  std::chrono::milliseconds every{std::chrono::seconds(30)};
  // From the send: an id still pending then is marked expired and no longer asked about.
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(72)};
  // In a database, the lease that keeps trackers of other processes off the campaign while
  // this one tracks it (renewed before each request, and during the waits between passes):
  // one that dies, or is stopped, frees it this long after its last renewal.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // The time the passes and their pace go by; none: the real clock.
  Clock* clock = nullptr;
};

// The gateway could not be asked (no answer), or answered what cannot be read. What earlier
// answers taught is in the journal.
class TrackError : public std::runtime_error {
 public:
  // AccountRefused: the gateway refused the user name or password (AccountRefused), which no
  // wait mends.
  enum class Kind { NoAnswer, Unreadable, AccountRefused };
  TrackError(Kind kind, const std::string& message) : std::runtime_error(message), _kind(kind) {}
  [[nodiscard]] Kind What() const { return _kind; }

 private:
  Kind _kind;
};

// A delivery answer holds one state for each id asked for, in order: why one of `states`
// states cannot answer `ids` ids, for whatever asks GetSmsDelivery; nullopt when it can.
[[nodiscard]] std::optional<std::string> StateCountMismatch(std::size_t states, std::size_t ids);

struct PassSummary {
  std::size_t asked = 0;     // ids asked about
  std::size_t requests = 0;  // exchanges made
  std::size_t changed = 0;   // ids whose state or class changed (expiry included)
  std::size_t open = 0;      // ids still pending after it
};

struct TrackResult {
  std::size_t passes = 0, requests = 0;
  bool stopped = false;     // by the stop token
  DeliveryCounts counts;    // the sent rows, as the journal holds them at the end
};

// Called between passes: each pass's summary, and during a watch, each pass the gateway could
// not be asked in (the watch goes on after a back-off).
class TrackObserver {
 public:
  virtual ~TrackObserver() = default;
  virtual void Passed(const PassSummary& pass) = 0;
  virtual void NotAnswered(const std::string& why, std::chrono::milliseconds retryIn) = 0;
};

// Opens and locks the journal (InputError when another run or tracker holds it or it is not
// a batch journal, StorageError when it cannot be opened or written; InputError too when
// another tracker takes a database's campaign over from this one, stopped past its lease),
// brings an older one up to date
// in place, in one transaction, then tracks. Without a watch, a pass that cannot be asked
// raises TrackError; with one, only an unreadable answer does, and the ids whose give-up comes
// while the gateway does not answer are marked expired all the same.
[[nodiscard]] TrackResult Track(const TrackPlan& plan, DeliverySource& source, StopToken stop, TrackObserver& observer);

}  // namespace zelsms::batch
