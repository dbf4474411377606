// Reading a journal without changing it, for batch-report: its counts, its delivery roll-up
// and every row. It is
// opened read-only (immutable on a read-only mount), and what is not a journal is refused
// without a byte written to it; nor is the lock file made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelsms/batch/Delivery.h"
#include "zelsms/batch/RowState.h"

namespace zelsms::batch {

class JournalStore;

// What a run records of its pace beside the rows: the rate in force when it changes (sends a
// second, 0 for none), each "too many" answer (HTTP 429 or 503) with the Retry-After it gave
// (0 without one), each round of deferred rows sent again (how many), and each wait for the
// window to open (its seconds). `at` is ISO 8601, local clock.
struct JournalEvent {
  enum class Kind : std::uint8_t { Rate, Pause, DeferredRound, WindowWait };
  Kind kind = Kind::Rate;
  std::string at;
  double value = 0;
  int httpStatus = 0;  // a pause's
};
// "rate", "pause", "deferred-round", "window-wait", as the journal spells them.
[[nodiscard]] std::string_view Name(JournalEvent::Kind kind);
[[nodiscard]] std::optional<JournalEvent::Kind> EventKindNamed(std::string_view name);

struct ReportRow {
  std::size_t row = 0;  // the journal's number for it, as RowText takes it
  std::size_t line = 0;
  std::string id, to;
  RowState state = RowState::Pending;
  std::optional<int> status;
  std::string zelIds, reason;
  // What batch-track learnt of a sent row (None for a row not sent): each recipient's
  // TSmsStatus name, or its number when it names no member, comma-separated and empty for
  // one not answered yet; the first failed one's; and the earliest first seen, the latest
  // change and, once the row is no longer pending, the latest final time (ISO 8601).
  RowDelivery delivery = RowDelivery::None;
  std::string deliveryStates, failedReason;
  std::string firstSeen, changed, final;
  std::string dropped;  // the recipients an exclusion list took off the row, comma-separated
  std::int64_t parts = 0;  // its SMS parts, all recipients
  // When its state last changed, and when it was recorded sent as tracking counts from (the
  // earliest of its recipients'; empty until tracked); ISO 8601.
  std::string updated, sent;
};

// A process that sends, or sent, a campaign many share: where it ran, when it joined (ISO
// 8601), the rows it recorded sent, and whether its lease is alive now.
struct CampaignSender {
  std::string id, host;
  std::int64_t pid = 0;
  std::string started;
  std::size_t sent = 0;
  bool alive = false;
  bool left = false;  // it gave its lease up as it ended, rather than let it lapse or die

  // "alive", "left" or "lapsed" (killed, frozen past its lease, or cut off).
  [[nodiscard]] const char* Standing() const { return alive ? "alive" : left ? "left" : "lapsed"; }
};

class JournalReport {
 public:
  // `path` is a journal file, or a postgresql:// URI with the campaign and the schema that
  // hold it there. Raises InputError for what is not a batch journal, StorageError when it
  // cannot be read.
  explicit JournalReport(const std::string& path, const std::string& campaign = "",
                         const std::string& schema = "zelsms");
  ~JournalReport();
  JournalReport(const JournalReport&) = delete;
  JournalReport& operator=(const JournalReport&) = delete;

  // Whether a run holds the journal now. When none does, a row left sending was in flight
  // when its run stopped, and both below show it as unknown.
  [[nodiscard]] bool Live() const { return _live; }
  [[nodiscard]] Counts Totals();
  void ForEachRow(const std::function<void(const ReportRow&)>& each);
  // The sent rows by delivery class (all pending in a journal never tracked).
  [[nodiscard]] DeliveryCounts Deliveries();
  // The batch's settings as the journal keeps them (file, sha256, options, rate, ...), by key.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Settings();
  // Each sender the rows name and how many rows name it (empty for a journal that keeps none).
  [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> Senders();
  // The processes that have sent the campaign, in the order they joined (none for a journal
  // file: one run at a time).
  [[nodiscard]] std::vector<CampaignSender> CampaignSenders();
  // A row's recipients and text as sent (the text empty where the journal keeps none).
  [[nodiscard]] std::pair<std::string, std::string> RowText(std::size_t row);
  // Whether the journal has the events table (a journal of an older release has none), and
  // the events its runs recorded, in order.
  [[nodiscard]] bool KeepsEvents() const;
  void ForEachEvent(const std::function<void(const JournalEvent&)>& each);

 private:
  bool _live = false;  // before the journal: opening it sets this
  std::unique_ptr<JournalStore> _journal;
};

// What batch-report --html shows of a campaign, read in one pass over its rows. Whatever the
// number of rows, what it holds stays small: the times are counted by the minute, the reasons
// keep a few examples each, and the rows to check are kept up to a bound.
struct Campaign {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, std::size_t>> senders;
  std::vector<CampaignSender> sendingProcesses;  // a campaign many share: who sent it
  bool live = false;
  Counts totals;
  DeliveryCounts delivery;
  std::string firstAnswer, lastAnswer;  // ISO 8601: the first and last row the gateway answered
  std::string lastTracked;              // the latest change tracking saw
  // From the events table, when the journal has one: whether it does, and the totals.
  bool hasEvents = false;
  std::size_t pauses = 0, deferredRounds = 0, windowWaits = 0;
  double windowWaitSeconds = 0, longestRetryAfter = 0;

  // Rows answered in one minute (minutes since TDateTime's epoch, local clock).
  struct Minute {
    std::size_t sent = 0, refused = 0, deferred = 0;
    std::optional<double> rate;  // the last rate that came in force in the minute
    std::size_t pauses = 0;      // "too many" answers
  };
  std::map<std::int64_t, Minute> minutes;
  // Seconds from a row's send to its last recipient's delivery, for the delivered rows; sorted.
  std::vector<float> toDelivered;

  struct Example {
    std::size_t row = 0, line = 0;
    std::string to, message;
  };
  // Why rows failed or were refused: Kind, the gateway's name for it (TSmsReturn or TSmsStatus)
  // or the engine's reason, and its words for people where the gateway's vocabulary has them.
  enum class Kind : std::uint8_t { Refused, NotSent, Unknown, NotDelivered };
  struct Reason {
    Kind kind = Kind::Refused;
    std::string name, description;
    std::size_t count = 0;
    std::vector<Example> examples;  // the first few rows, in the file's order
  };
  std::vector<Reason> reasons;  // the most frequent first
  std::size_t otherReasons = 0;  // rows whose reason fell beyond the reasons kept

  // The rows to check (unknown, failed to send or to deliver, refused), the first ones.
  std::vector<ReportRow> toCheck;
  std::size_t toCheckTotal = 0;
};

// Whether a row is one to look at: unknown, refused, failed to send, or failed on its way.
[[nodiscard]] bool NeedsCheck(const ReportRow& row);

struct CampaignBounds {
  std::size_t rowsToCheck = 1000;
  std::size_t examples = 3;
  std::size_t reasons = 200;
};
[[nodiscard]] Campaign ReadCampaign(JournalReport& journal, const CampaignBounds& bounds = {});

}  // namespace zelsms::batch
