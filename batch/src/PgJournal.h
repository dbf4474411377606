// The journal as a campaign in a PostgreSQL schema: one schema (zelsms unless named) holds
// many campaigns, each with what an SQLite journal holds, and the numbers of its exclusion
// lists and the zone its window is read in. The schema has its own list of steps, and one a
// newer release made is refused. Any number of runs, on any machines, send one campaign at
// once: each a sender with a lease (PgSenders.h) that claims rows in small blocks and marks
// one only while it holds its claim and a live lease.
// No transaction stays open longer than one unit of the engine's changes: never across an
// exchange with the gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "JournalStore.h"
#include "Pg.h"

namespace zelsms::batch {

// The schema's steps this release knows.
inline constexpr int kPgSchemaVersion = 5;
// The step that adds the events table, the one that adds senders and claims, and the one
// that adds the accounts' rate budgets and the campaigns' tracking leases.
inline constexpr int kPgEventsStep = 3;
inline constexpr int kPgSendersStep = 4;
inline constexpr int kPgSharedStep = 5;

class PgJournal final : public JournalStore {
 public:
  // Run: the schema made or brought up, the campaign made by CreateSchema when it does not
  // exist (or joined by Join when it does). Report: read only; the campaign
  // must exist. Reader: a second connection of a run.
  enum class Access { Run, Report, Reader };
  PgJournal(const JournalName& name, Access access);
  PgJournal(const PgJournal&) = delete;
  PgJournal& operator=(const PgJournal&) = delete;

  // Whether a sender's lease on the campaign is alive now.
  [[nodiscard]] bool Held();

  [[nodiscard]] std::unique_ptr<Unit> Begin() override;
  [[nodiscard]] const std::string& Path() const override { return _path; }
  [[nodiscard]] bool Empty() const override { return !_campaign; }
  [[nodiscard]] bool Outdated() const override { return false; }
  [[nodiscard]] std::unique_ptr<JournalStore> Reader() override;

  [[nodiscard]] std::optional<std::string> Setting(const std::string& key) override;
  void SetSetting(const std::string& key, const std::string& value) override;
  void RemoveSetting(const std::string& key) override;

  void CreateSchema() override;
  [[nodiscard]] std::optional<std::size_t> AddRow(const Row& row, const std::vector<std::string>& ids,
                                                  std::int64_t parts, bool excluded) override;
  void ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each) override;
  void SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) override;
  void SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded) override;
  void Upgrade(const std::optional<std::string>& file, const std::string& defaultSender) override;
  void Seal() override;
  [[nodiscard]] std::vector<std::string> KeptExclusions() override;
  void KeepExclusions(const std::vector<std::string>& keys) override;
  [[nodiscard]] bool KeepsWindowZone() const override { return true; }

  // Within a unit these wait for its commit, and go then in one statement: a group commit is
  // one round trip, not one a row.
  void MarkSending(std::size_t row, const std::string& now) override;
  void Record(std::size_t row, const RowOutcome& outcome, const std::string& now) override;
  void Unmark(std::size_t row, RowState back, const std::string& now) override;
  void SettleInFlight() override;

  [[nodiscard]] std::unique_ptr<SenderLease> Join(const SenderTerms& terms) override;
  [[nodiscard]] std::size_t LiveSenders() override;
  [[nodiscard]] Refusals TakeRefusals() override;
  [[nodiscard]] std::optional<std::chrono::milliseconds> LookAgainIn(bool resendUnknown, Which which) override;
  void ReleaseClaims() override;
  [[nodiscard]] std::vector<CampaignSender> CampaignSenders() override;

  [[nodiscard]] std::vector<Row> RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown,
                                            Which which = Which::ToSend) override;
  [[nodiscard]] std::size_t CountDeferredForNow() override;
  [[nodiscard]] std::size_t CountToSend(bool resendUnknown) override;
  [[nodiscard]] Counts Totals() override;
  void ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle) override;
  [[nodiscard]] bool KeepsEvents() const override { return _step >= kPgEventsStep; }
  void RecordEvent(const JournalEvent& event) override;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Settings() override;
  [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> Senders() override;
  [[nodiscard]] std::pair<std::string, std::string> RowText(std::size_t row) override;
  void ForEachEvent(const std::function<void(const JournalEvent&)>& each) override;

  void SettleNonGatewayIds() override;
  void ForEachUntracked(
      const std::function<void(std::int64_t row, const std::string& zelIds, const std::string& updated)>& each) override;
  void AddDelivery(std::int64_t row, std::int64_t recipient, std::int64_t zelId, const std::string& sent) override;
  [[nodiscard]] std::vector<OpenDelivery> OpenDeliveries() override;
  void UpdateDelivery(std::int64_t row, std::int64_t recipient, std::int64_t status, RowDelivery delivery,
                      const std::string& stamp, bool statusChanged, const std::string& final) override;
  void ExpireDelivery(std::int64_t row, std::int64_t recipient, const std::string& stamp) override;
  [[nodiscard]] std::optional<std::string> EarliestOpenSent() override;

  // Both on connections of their own; none on a schema older than kPgSharedStep (only a
  // report opens one without bringing it up).
  [[nodiscard]] std::unique_ptr<RateBudget> SharedRate(const Account& account, double cap, Clock& clock) override;
  [[nodiscard]] std::unique_ptr<TrackingLease> HoldTracking(std::chrono::milliseconds length) override;

 private:
  // A row of a campaign being made, waiting to go in with others.
  struct NewRow {
    Row row;
    std::vector<std::string> ids;
    std::int64_t parts;
    bool excluded;
  };
  struct Change {
    std::size_t row;
    std::optional<RowOutcome> outcome;  // empty: marked sending, or unmarked
    std::optional<RowState> back;       // unmarked, to this state
    std::string now;
  };
  class PgUnit;

  void MakeSchema();
  void CheckSchema();
  void FindCampaign();
  [[nodiscard]] bool HasSenders() const { return _step >= kPgSendersStep; }
  [[nodiscard]] std::vector<Row> ClaimRows(std::size_t limit, bool resendUnknown, Which which);
  // Keeps the account the campaign is sent for, or refuses one for another beside live senders.
  void KeepAccount(const Account& account);
  void CheckItself();
  // Runs what a unit holds back, in order; every other statement runs it first.
  void Flush();
  void FlushNewRows();
  pg::Result Run(const std::string& sql, pg::Values values = {});
  [[nodiscard]] std::string CampaignId() const { return std::to_string(*_campaign); }

  JournalName _name;
  std::string _path;
  pg::Connection _connection;
  std::optional<std::int64_t> _campaign;
  // The schema's step, as opened (or made).
  std::int64_t _step = 0;
  PgUnit* _unit = nullptr;  // the unit open now
  // Once joined: this run's id among the campaign's senders, and the terms they share; the
  // reader's connection has them too.
  std::string _senderId;
  SenderTerms _terms;
  Refusals _refusals;  // since TakeRefusals
  std::vector<Change> _held;
  // While a campaign is made (in one unit, from empty), its rows go in a few thousand a
  // statement, and an id is looked up in them only when its hash was seen before: a hash
  // an id (8 bytes and the set's own), not the ids themselves.
  bool _making = false;
  std::unordered_set<std::size_t> _madeIds;
  std::vector<NewRow> _newRows;
};

}  // namespace zelsms::batch
