#include "PgJournal.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <unordered_map>
#include <iomanip>

#include <zelsms/SendOutcome.h>

#include "AccountKey.h"
#include "PgRateBudget.h"
#include "PgSenders.h"
#include "PgTrackingLease.h"
#include "ReportRows.h"
#include "RowIds.h"

namespace zelsms::batch {
namespace {

// The schema's steps, in order; step N brings a schema at N-1 to N. A row's number is `num`
// (ROW is a word of PostgreSQL's own). No text in them holds a ';' but the statements' ends.
const std::vector<const char*>& Steps() {
  static const std::vector<const char*> steps{
      R"(
CREATE TABLE campaigns (
  id      BIGSERIAL PRIMARY KEY,
  name    TEXT NOT NULL UNIQUE,
  made    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE settings (
  campaign BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  key      TEXT NOT NULL,
  value    TEXT NOT NULL,
  PRIMARY KEY (campaign, key)
);
CREATE TABLE rows (
  campaign   BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  num        BIGINT NOT NULL,
  line       BIGINT NOT NULL,
  id         TEXT NOT NULL,
  recipients TEXT NOT NULL,
  message    TEXT,
  sender     TEXT,
  at         DOUBLE PRECISION,
  parts      BIGINT NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('pending','sending','sent','refused','failed','unknown','deferred','excluded')),
  status     INTEGER,
  send_id    TEXT,
  zel_ids    TEXT,
  reason     TEXT,
  attempts   INTEGER NOT NULL DEFAULT 0,
  updated    TEXT,
  dropped    TEXT,
  numbers    TEXT,
  PRIMARY KEY (campaign, num)
);
CREATE TABLE ids (
  campaign BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  id       TEXT NOT NULL,
  num      BIGINT NOT NULL,
  PRIMARY KEY (campaign, id)
);
CREATE TABLE deliveries (
  campaign   BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  num        BIGINT NOT NULL,
  recipient  INTEGER NOT NULL,
  zel_id     BIGINT NOT NULL,
  sent       TEXT NOT NULL,
  class      TEXT NOT NULL DEFAULT 'pending' CHECK (class IN ('pending','delivered','failed','expired')),
  status     INTEGER,
  first_seen TEXT,
  changed    TEXT,
  final      TEXT,
  PRIMARY KEY (campaign, num, recipient)
);
CREATE INDEX deliveries_open ON deliveries (campaign, class, num, recipient);
)",
      // The exclusion lists' numbers, so that a run given none still screens against them.
      R"(
CREATE TABLE exclusions (
  campaign BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  number   TEXT NOT NULL,
  PRIMARY KEY (campaign, number)
);
)",
      // What runs record of their pace beside the rows (JournalEvent), in the order recorded.
      R"(
CREATE TABLE events (
  campaign    BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  seq         BIGSERIAL,
  at          TEXT NOT NULL,
  kind        TEXT NOT NULL,
  value       DOUBLE PRECISION NOT NULL,
  http_status INTEGER,
  PRIMARY KEY (campaign, seq)
);
)",
      // The runs that send a campaign at once, each with a lease in the server's clock; the
      // rows each has claimed, and the time before which no sender takes a row again (one
      // the gateway deferred for a while). A row's claim is let go once its outcome is
      // final, so that the index of claims holds the few rows in hand, not the sent ones.
      R"(
CREATE TABLE senders (
  campaign    BIGINT NOT NULL REFERENCES campaigns ON DELETE CASCADE,
  id          TEXT NOT NULL,
  host        TEXT NOT NULL,
  pid         BIGINT NOT NULL,
  started     TIMESTAMPTZ NOT NULL DEFAULT now(),
  lease_until TIMESTAMPTZ NOT NULL,
  heartbeat   TIMESTAMPTZ NOT NULL DEFAULT now(),
  sent        BIGINT NOT NULL DEFAULT 0,
  stopped     BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (campaign, id)
);
ALTER TABLE rows ADD COLUMN claimed_by TEXT;
ALTER TABLE rows ADD COLUMN not_before TIMESTAMPTZ;
CREATE INDEX rows_claimed ON rows (campaign, claimed_by) WHERE claimed_by IS NOT NULL;
CREATE INDEX rows_to_claim ON rows (campaign, num)
  WHERE claimed_by IS NULL AND state IN ('pending', 'failed', 'deferred', 'unknown', 'sending');
)",
      // One rate budget a gateway account, shared by every run that sends for it
      // (PgRateBudget), and one tracker a campaign at a time (its lease, in the server's clock).
      R"(
CREATE TABLE rate_budgets (
  gateway        TEXT NOT NULL,
  username       TEXT NOT NULL,
  cap            DOUBLE PRECISION NOT NULL,
  rate           DOUBLE PRECISION NOT NULL,
  knee           DOUBLE PRECISION NOT NULL DEFAULT 0,
  next_slot      TIMESTAMPTZ NOT NULL,
  paused_until   TIMESTAMPTZ NOT NULL,
  pause_ended    TIMESTAMPTZ NOT NULL,
  last_decrease  TIMESTAMPTZ,
  last_increase  TIMESTAMPTZ NOT NULL,
  second         BIGINT NOT NULL DEFAULT 0,
  answers        DOUBLE PRECISION NOT NULL DEFAULT 0,
  answers_before DOUBLE PRECISION NOT NULL DEFAULT 0,
  used           TIMESTAMPTZ NOT NULL,
  PRIMARY KEY (gateway, username)
);
CREATE TABLE trackers (
  campaign BIGINT PRIMARY KEY REFERENCES campaigns ON DELETE CASCADE,
  holder   TEXT NOT NULL,
  until    TIMESTAMPTZ NOT NULL
);
)"};
  return steps;
}

// A schema's name goes into SQL as an identifier, which no statement can take as a value:
// only plain lower-case names are taken, so that it can never be read as anything else.
std::string CheckedSchema(const std::string& schema) {
  // PostgreSQL by default cuts an identifier after 63 bytes, so two longer names could come to
  // mean one schema.
  const bool plain = !schema.empty() && schema.size() <= 63 && !(schema[0] >= '0' && schema[0] <= '9') &&
                     schema.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
  if (!plain) {
    throw InputError("a schema is named with lower-case letters, digits and _ (not starting with a digit), not \"" +
                     schema + "\"");
  }
  return schema;
}

// Statement values travel as text. An overload for each signedness takes row numbers and counts
// without a conversion.
std::string Number(std::int64_t value) { return std::to_string(value); }
std::string Number(std::size_t value) { return std::to_string(value); }

// Exactly, and the same under any locale.
std::string Real(double value) {
  // 17 significant digits are enough for any finite double to be read back as the same one: 0.1 is
  // written 0.10000000000000001. The classic locale keeps the decimal point a '.', which
  // PostgreSQL expects.
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(17) << value;
  return text.str();
}

// For columns where nothing is stored as NULL. Text() gives "" for a NULL, since libpq does, so an
// empty string comes back as it went in.
pg::Value OrNull(const std::string& text) { return text.empty() ? pg::Value() : pg::Value(text); }

// Narrower than the 'deferred' of ToSendWhere: a deferred row with another status, or with none,
// does not match. Like ToSendWhere's texts it is put after an AND, so an OR added here would need
// brackets.
constexpr const char* kDeferredForNow = "state = 'deferred' AND status IN (4, 15)";

// A row that is 'sending' or 'unknown' may have gone out already, so sending it again has to be
// asked for. Rows that are sent, refused or excluded are in neither list.
const char* ToSendWhere(bool resendUnknown) {
  return resendUnknown ? "state IN ('pending', 'failed', 'deferred', 'sending', 'unknown')"
                       : "state IN ('pending', 'failed', 'deferred')";
}

// Rows as RowsToSend gives them (num, line, id, recipients, message, sender, at, dropped), in
// order of their numbers.
std::vector<Row> RowsOf(const pg::Result& found) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(found.Rows()));
  for (int k = 0; k < found.Rows(); ++k) {
    Row row;
    row.row = static_cast<std::size_t>(found.Integer(k, 0));
    row.line = static_cast<std::size_t>(found.Integer(k, 1));
    row.id = found.Text(k, 2);
    row.to = found.Text(k, 3);
    row.message = found.Text(k, 4);
    row.sender = found.Text(k, 5);
    if (!found.IsNull(k, 6)) row.at = found.Real(k, 6);
    row.dropped = found.Text(k, 7);
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.row < b.row; });
  return rows;
}

}  // namespace

// A unit that holds only marks and outcomes (a group commit of the writer) is one statement,
// which is a transaction by itself: one round trip and one sync. Any other statement in it
// begins a transaction first.
class PgJournal::PgUnit final : public JournalStore::Unit {
 public:
  // The journal knows its open unit by this one pointer, so there can be one unit at a time: a
  // second would take the first one's place, and the end of either would clear it for both.
  explicit PgUnit(PgJournal& journal) : _journal(journal) { _journal._unit = this; }
  // After a Commit the held lists are empty already; without one, this is where their changes are
  // dropped. The _transaction member is destroyed after this body and rolls back if it was begun
  // and not committed. The ids' hashes go too, as they serve only the unit that makes the
  // campaign.
  ~PgUnit() override {
    _journal._unit = nullptr;
    _journal._held.clear();
    _journal._making = false;
    _journal._madeIds.clear();
    _journal._newRows.clear();
  }
  void Commit() override {
    // Before the COMMIT, so that the held changes belong to the transaction if there is one. With
    // none begun, the flush is the whole unit.
    _journal.Flush();
    if (_transaction) _transaction->Commit();
  }
  void BeginTransaction() {
    // Run calls this for each statement in a unit; only the first call sends a BEGIN.
    if (!_transaction) _transaction.emplace(_journal._connection);
  }

 private:
  PgJournal& _journal;
  std::optional<pg::Transaction> _transaction;
};

PgJournal::PgJournal(const JournalName& name, Access access)
    : _name(name), _path(name.journal + " (campaign " + name.campaign + ")"), _connection(name.journal) {
  (void)CheckedSchema(_name.schema);
  if (_name.campaign.empty()) throw InputError("a journal in PostgreSQL needs --campaign to name its campaign");
  if (access == Access::Run) {
    MakeSchema();
  } else {
    CheckSchema();
  }
  FindCampaign();
  if (access == Access::Report && !_campaign) {
    throw InputError("no campaign " + _name.campaign + " in " + _name.journal + " (schema " + _name.schema + ")");
  }
  if (_campaign && access != Access::Reader) CheckItself();
}

pg::Result PgJournal::Run(const std::string& sql, pg::Values values) {
  // Begun before the flush, so that changes held so far share the transaction with this statement
  // and are rolled back with it. Flush itself uses _connection directly: through here it would
  // call itself without end.
  if (_unit) _unit->BeginTransaction();
  Flush();
  return _connection.Execute(sql, values);
}

// Made under a lock of its own, so that two first runs on a new database do not both make it.
void PgJournal::MakeSchema() {
  // PostgreSQL rolls back CREATE statements like any others, so a step that fails leaves the
  // schema as it was before this call. The advisory lock is the transaction's and goes with it, by
  // commit or rollback.
  pg::Transaction transaction(_connection);
  _connection.Execute("SELECT pg_advisory_xact_lock(hashtextextended('zelsms schema ' || $1, 0))", {_name.schema});
  // The name is joined into the text because an identifier cannot be a value; CheckedSchema has
  // passed it. It is written out here and in the next statement because search_path is set only by
  // CheckSchema, after them. The steps' own tables carry no schema and land in the right one
  // because of that setting.
  _connection.Execute("CREATE SCHEMA IF NOT EXISTS \"" + _name.schema + "\"");
  _connection.Execute("CREATE TABLE IF NOT EXISTS \"" + _name.schema +
                      "\".steps (step INTEGER PRIMARY KEY, done TIMESTAMPTZ NOT NULL DEFAULT now())");
  CheckSchema();
  // A new schema gives 0, so the loop starts with the first entry and records step 1. One at step
  // 2 runs only the entry at index 2 and records 3.
  const pg::Result done = _connection.Execute("SELECT coalesce(max(step), 0) FROM steps");
  for (auto step = static_cast<std::size_t>(done.Integer(0, 0)); step < Steps().size(); ++step) {
    // One statement at a time: statements with values (PQexecParams) go one to a call.
    const std::string text = Steps()[step];
    // Cuts the text at each ';'. A last piece without one ends at the text's end, and what is only
    // spaces and line breaks, as after the last statement, is not sent.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find(';', start), text.size());
      if (text.find_first_not_of(" \n", start) < end) _connection.Execute(text.substr(start, end - start));
      start = end + 1;
    }
    _connection.Execute("INSERT INTO steps (step) VALUES ($1)", {Number(step + 1)});
  }
  // CheckSchema set _step before the steps ran, so it may still hold the older number.
  _step = static_cast<std::int64_t>(Steps().size());
  transaction.Commit();
}

void PgJournal::CheckSchema() {
  // The schema's tables, and nothing of another schema the user's search_path may name.
  _connection.Execute("SELECT set_config('search_path', $1, false)", {"\"" + _name.schema + "\""},
                      StorageError::When::Opening);
  const pg::Result steps = _connection.Execute("SELECT to_regclass('steps') IS NOT NULL", {}, StorageError::When::Opening);
  if (steps.Text(0, 0) != "t") {
    throw InputError("no zelsms schema " + _name.schema + " in " + _name.journal);
  }
  const pg::Result version = _connection.Execute("SELECT coalesce(max(step), 0) FROM steps", {},
                                                 StorageError::When::Opening);
  const std::int64_t at = version.Integer(0, 0);
  _step = at;
  if (at > kPgSchemaVersion) {
    throw InputError("the schema " + _name.schema + " in " + _name.journal + " was made by a newer zelsms (step " +
                     std::to_string(at) + ")");
  }
  static_assert(kPgSchemaVersion == 5, "one step a version");
}

bool PgJournal::Held() {
  return HasSenders() && _campaign && pg::CountLiveSenders(_connection, CampaignId()) > 0;
}

void PgJournal::FindCampaign() {
  const pg::Result found = _connection.Execute("SELECT id FROM campaigns WHERE name = $1", {_name.campaign});
  // With no such campaign _campaign stays empty, which is what the methods that can do without one
  // test for.
  if (found.Rows() > 0) _campaign = found.Integer(0, 0);
}

// Compares the rows there are with what Seal stored, by their count and the sum of their numbers.
// Rows 1, 2 and 3 are sealed as 3 and 6; with row 2 deleted the table gives 2 and 4, and the
// campaign is refused. A changed field in a row does not alter either figure.
void PgJournal::CheckItself() {
  const std::optional<std::string> rows = Setting("rows");
  const std::optional<std::string> sum = Setting("rowsum");
  if (!Setting("sha256")) throw InputError(_path + " holds no batch");
  // A campaign without both figures has nothing to be compared with and is accepted.
  if (!rows || !sum) return;
  const pg::Result actual = Run("SELECT count(*), coalesce(sum(num), 0) FROM rows WHERE campaign = $1", {CampaignId()});
  // Compared as text, which works because Seal stored the output of the same two expressions.
  if (actual.Text(0, 0) != *rows || actual.Text(0, 1) != *sum) {
    throw InputError(_path + " was changed by hand: it holds " + actual.Text(0, 0) + " rows" +
                     " where it was made with " + *rows + "; it cannot be resumed (give --campaign a new name to "
                     "start afresh)");
  }
}

std::unique_ptr<JournalStore::Unit> PgJournal::Begin() { return std::make_unique<PgUnit>(*this); }

std::unique_ptr<JournalStore> PgJournal::Reader() {
  auto reader = std::make_unique<PgJournal>(_name, Access::Reader);
  reader->_senderId = _senderId;
  if (!_senderId.empty()) pg::NameSession(reader->_connection, _senderId);
  reader->_terms = _terms;
  return reader;
}

// Empty both for a key that is not set and for a campaign that does not exist yet.
std::optional<std::string> PgJournal::Setting(const std::string& key) {
  if (!_campaign) return std::nullopt;
  const pg::Result found = Run("SELECT value FROM settings WHERE campaign = $1 AND key = $2", {CampaignId(), key});
  if (found.Rows() == 0) return std::nullopt;
  return found.Text(0, 0);
}

// Adds the key or replaces its value. The campaign must exist first, since the settings table
// refers to it.
void PgJournal::SetSetting(const std::string& key, const std::string& value) {
  Run("INSERT INTO settings (campaign, key, value) VALUES ($1, $2, $3) "
      "ON CONFLICT (campaign, key) DO UPDATE SET value = excluded.value",
      {CampaignId(), key, value});
}

void PgJournal::RemoveSetting(const std::string& key) {
  Run("DELETE FROM settings WHERE campaign = $1 AND key = $2", {CampaignId(), key});
}

// Makes the campaign, not tables: those come from MakeSchema. The name is unique in the schema, so
// making one that exists raises an error.
void PgJournal::CreateSchema() {
  const pg::Result made = Run("INSERT INTO campaigns (name) VALUES ($1) RETURNING id", {_name.campaign});
  _campaign = made.Integer(0, 0);
  // Rows are gathered only inside a unit, whose Commit sends the last of them. Without a unit
  // AddRow writes each row at once.
  _making = _unit != nullptr;
}

// Empty when the row was taken; otherwise the row was not added, and the answer is the line of the
// earlier row that has one of its ids. While a campaign is being made, rows are gathered and
// checked by hashes in memory, so that a new id costs no query; afterwards the ids table's key
// does the checking.
std::optional<std::size_t> PgJournal::AddRow(const Row& row, const std::vector<std::string>& ids, std::int64_t parts,
                                             bool excluded) {
  if (_making) {
    // An id's hash seen before may be a collision: the campaign's rows say, once the ones
    // still held are in. This row's own hashes go in only once all its ids are new.
    for (const std::string& id : ids) {
      // A hash not seen before proves the id is new, so the query is left for repeats and
      // collisions.
      if (_madeIds.count(std::hash<std::string>{}(id)) == 0) continue;
      FlushNewRows();
      const pg::Result earlier = Run("SELECT min(rows.line) FROM ids JOIN rows USING (campaign, num) "
                                     "WHERE ids.campaign = $1 AND ids.id = $2",
                                     {CampaignId(), id});
      if (earlier.Rows() > 0 && !earlier.IsNull(0, 0)) return static_cast<std::size_t>(earlier.Integer(0, 0));
    }
    for (const std::string& id : ids) _madeIds.insert(std::hash<std::string>{}(id));
    _newRows.push_back({row, ids, parts, excluded});
    constexpr std::size_t kRowsAStatement = 5000;
    // Bounds the memory and the size of a statement: the 5000th row held sends them all. Fewer go
    // at the next Run or at Commit.
    if (_newRows.size() >= kRowsAStatement) FlushNewRows();
    return std::nullopt;
  }
  // One at a time into a campaign that has rows: all of a row's ids in one statement; the
  // unique key keeps out an id an earlier row has, and then the ones this row did add are
  // taken back.
  pg::Values each(ids.begin(), ids.end());
  // With the ids a and b, where an earlier row has b, only a goes in: 1 is changed where 2 were
  // given. The row's a is then deleted again, and the query finds the line of the row with b.
  const pg::Result added = Run("INSERT INTO ids (campaign, id, num) SELECT $1, unnest($2::text[]), $3 "
                               "ON CONFLICT DO NOTHING",
                               {CampaignId(), pg::ArrayOf(each), Number(row.row)});
  if (added.Changed() != static_cast<std::int64_t>(ids.size())) {
    Run("DELETE FROM ids WHERE campaign = $1 AND num = $2", {CampaignId(), Number(row.row)});
    const pg::Result earlier = Run("SELECT min(rows.line) FROM ids JOIN rows USING (campaign, num) "
                                   "WHERE ids.campaign = $1 AND ids.id = ANY($2::text[])",
                                   {CampaignId(), pg::ArrayOf(each)});
    // 0 stands for a clash with no earlier row to name, as when one row gives the same id twice.
    return earlier.Rows() > 0 && !earlier.IsNull(0, 0) ? static_cast<std::size_t>(earlier.Integer(0, 0)) : 0;
  }
  Run("INSERT INTO rows (campaign, num, line, id, recipients, message, sender, at, parts, state, dropped, numbers) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
      {CampaignId(), Number(row.row), Number(row.line), row.id, row.to, row.message, row.sender,
       row.at ? pg::Value(Real(*row.at)) : pg::Value(), Number(parts), std::string(excluded ? "excluded" : "pending"),
       OrNull(row.dropped), OrNull(row.numbers)});
  return std::nullopt;
}

// Sends the gathered rows as one array for each column. unnest sets the arrays side by side, so
// the k-th elements make the k-th row: every list must get one element for each row, NULL
// included, and the arrays must stand in the order of the INSERT's columns.
void PgJournal::FlushNewRows() {
  if (_newRows.empty()) return;
  pg::Values nums, lines, ids, recipients, messages, senders, ats, parts, states, dropped, numbers, idNums, idTexts;
  for (const NewRow& added : _newRows) {
    const Row& row = added.row;
    nums.emplace_back(Number(row.row));
    lines.emplace_back(Number(row.line));
    ids.emplace_back(row.id);
    recipients.emplace_back(row.to);
    messages.emplace_back(row.message);
    senders.emplace_back(row.sender);
    ats.push_back(row.at ? pg::Value(Real(*row.at)) : pg::Value());
    parts.emplace_back(Number(added.parts));
    states.emplace_back(std::string(added.excluded ? "excluded" : "pending"));
    dropped.push_back(OrNull(row.dropped));
    numbers.push_back(OrNull(row.numbers));
    // The ids have two lists of their own, since a row can have several. Row 1 with a and b and
    // row 2 with c give the numbers 1, 1, 2 beside a, b, c.
    for (const std::string& id : added.ids) {
      idNums.emplace_back(Number(row.row));
      idTexts.emplace_back(id);
    }
  }
  // Emptied before the statements go, so that rows whose statement fails are not sent again by a
  // later flush. The arrays hold their own copies.
  _newRows.clear();
  _connection.Execute(
      "INSERT INTO rows (campaign, num, line, id, recipients, message, sender, at, parts, state, dropped, numbers) "
      "SELECT $1, * FROM unnest($2::bigint[], $3::bigint[], $4::text[], $5::text[], $6::text[], $7::text[], "
      "$8::double precision[], $9::bigint[], $10::text[], $11::text[], $12::text[])",
      {CampaignId(), pg::ArrayOf(nums), pg::ArrayOf(lines), pg::ArrayOf(ids), pg::ArrayOf(recipients),
       pg::ArrayOf(messages), pg::ArrayOf(senders), pg::ArrayOf(ats), pg::ArrayOf(parts), pg::ArrayOf(states),
       pg::ArrayOf(dropped), pg::ArrayOf(numbers)});
  _connection.Execute("INSERT INTO ids (campaign, num, id) SELECT $1, * FROM unnest($2::bigint[], $3::text[])",
                      {CampaignId(), pg::ArrayOf(idNums), pg::ArrayOf(idTexts)});
}

// The whole result is in memory before the first call, so `each` may change rows through this
// journal without disturbing the loop. The Row it gets has only its number, recipients, dropped
// and numbers filled in.
void PgJournal::ForEachUnsent(bool resendUnknown, const std::function<void(const Row&, std::int64_t parts)>& each) {
  const pg::Result rows = Run(std::string("SELECT num, recipients, dropped, parts, numbers FROM rows "
                                          "WHERE campaign = $1 AND ") + ToSendWhere(resendUnknown) + " ORDER BY num",
                              {CampaignId()});
  for (int k = 0; k < rows.Rows(); ++k) {
    Row row;
    row.row = static_cast<std::size_t>(rows.Integer(k, 0));
    row.to = rows.Text(k, 1);
    row.dropped = rows.Text(k, 2);
    row.numbers = rows.Text(k, 4);
    each(row, rows.Integer(k, 3));
  }
}

// The recipients are part of the condition: if the row's are no longer those the numbers were
// worked out from, nothing is changed and no error is raised.
void PgJournal::SetNumbers(std::size_t row, const std::string& recipients, const std::string& numbers) {
  Run("UPDATE rows SET numbers = $1 WHERE campaign = $2 AND num = $3 AND recipients = $4",
      {numbers, CampaignId(), Number(row), recipients});
}

// Excluding a row also clears the status and reason an earlier answer may have left, which would
// not explain its new state. Otherwise the state stays as it is. Both texts take the same four
// values in the same order.
void PgJournal::SetDropped(std::size_t row, const std::string& dropped, std::int64_t parts, bool excluded) {
  Run(excluded ? "UPDATE rows SET dropped = $1, parts = $2, state = 'excluded', status = NULL, reason = NULL "
                 "WHERE campaign = $3 AND num = $4"
               : "UPDATE rows SET dropped = $1, parts = $2 WHERE campaign = $3 AND num = $4",
      {OrNull(dropped), Number(parts), CampaignId(), Number(row)});
}

// A campaign is made at the schema's version, which the connection brought up already.
void PgJournal::Upgrade(const std::optional<std::string>&, const std::string&) {}

// Stores the figures CheckItself compares when the campaign is opened again, so it has to come
// after the last AddRow. Rows still held are counted, because Run flushes them before the query.
void PgJournal::Seal() {
  const pg::Result totals = Run("SELECT count(*), coalesce(sum(num), 0) FROM rows WHERE campaign = $1", {CampaignId()});
  SetSetting("rows", totals.Text(0, 0));
  SetSetting("rowsum", totals.Text(0, 1));
}

std::vector<std::string> PgJournal::KeptExclusions() {
  if (!_campaign) return {};
  const pg::Result found = Run("SELECT number FROM exclusions WHERE campaign = $1", {CampaignId()});
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(found.Rows()));
  for (int k = 0; k < found.Rows(); ++k) keys.push_back(found.Text(k, 0));
  return keys;
}

void PgJournal::KeepExclusions(const std::vector<std::string>& keys) {
  // A chunk a statement: a list of a million numbers is not one array of a million.
  constexpr std::size_t kChunk = 10000;
  // 25,000 keys go as 10,000, 10,000 and 5,000. A number given twice, or kept by an earlier call,
  // is passed over. Outside a unit each chunk is committed by itself.
  for (std::size_t start = 0; start < keys.size(); start += kChunk) {
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(start);
    const pg::Values chunk(first, first + static_cast<std::ptrdiff_t>(std::min(kChunk, keys.size() - start)));
    Run("INSERT INTO exclusions (campaign, number) SELECT $1, unnest($2::text[]) ON CONFLICT DO NOTHING",
        {CampaignId(), pg::ArrayOf(chunk)});
  }
}

// MarkSending, Record and Unmark only queue a change. In a unit it reaches the database with the
// next Run or Commit, and without one at once. A change with neither an outcome nor a state to go
// back to is a mark, which is how Flush tells the three apart.
void PgJournal::MarkSending(std::size_t row, const std::string& now) {
  _held.push_back({row, std::nullopt, std::nullopt, now});
  if (!_unit) Flush();
}

void PgJournal::Record(std::size_t row, const RowOutcome& outcome, const std::string& now) {
  _held.push_back({row, outcome, std::nullopt, now});
  if (!_unit) Flush();
}

// Takes a mark back: the row goes to `back` and loses the attempt the mark added, while the fields
// of its last answer stay.
void PgJournal::Unmark(std::size_t row, RowState back, const std::string& now) {
  _held.push_back({row, std::nullopt, back, now});
  if (!_unit) Flush();
}

// A unit's marks, outcomes and marks taken back, row by row, in one statement: each row's net
// change (a row marked, answered and marked again in one unit is sending, an attempt more for
// each mark and one less for each taken back, with the fields of its last answer), as the
// same changes one after the other would leave it.
void PgJournal::Flush() {
  FlushNewRows();
  if (_held.empty()) return;
  struct Net {
    std::int64_t marks = 0;
    RowState state = RowState::Sending;
    const RowOutcome* outcome = nullptr;  // the last answer
  };
  std::vector<std::size_t> order;
  std::unordered_map<std::size_t, Net> nets;
  for (const Change& change : _held) {
    const auto [at, added] = nets.try_emplace(change.row);
    if (added) order.push_back(change.row);
    Net& net = at->second;
    if (change.outcome) {
      net.outcome = &*change.outcome;
      net.state = change.outcome->state;
    } else if (change.back) {
      --net.marks;
      net.state = *change.back;
    } else {
      ++net.marks;
      net.state = RowState::Sending;
    }
  }
  pg::Values nums, marks, states, answered, statuses, sendIds, zelIds, reasons;
  for (const std::size_t row : order) {
    const Net& net = nets[row];
    nums.emplace_back(Number(row));
    marks.emplace_back(Number(net.marks));
    states.emplace_back(std::string(Name(net.state)));
    answered.emplace_back(net.outcome ? "t" : "f");
    statuses.push_back(net.outcome && net.outcome->status ? pg::Value(std::to_string(*net.outcome->status))
                                                          : pg::Value());
    sendIds.push_back(net.outcome ? pg::Value(net.outcome->sendId) : pg::Value());
    zelIds.push_back(net.outcome ? pg::Value(net.outcome->zelIds) : pg::Value());
    reasons.push_back(net.outcome ? pg::Value(net.outcome->reason) : pg::Value());
  }
  const std::string now = _held.back().now;
  bool holdsCampaign = false;  // an answer that every further send would get too
  for (const auto& [row, net] : nets) {
    (void)row;
    holdsCampaign = holdsCampaign || (net.outcome && net.outcome->status &&
                                      StopsFurtherSends(static_cast<TSmsReturn>(*net.outcome->status)));
  }
  _held.clear();
  pg::Values values{now, CampaignId(), pg::ArrayOf(nums), pg::ArrayOf(marks), pg::ArrayOf(states),
                    pg::ArrayOf(answered), pg::ArrayOf(statuses), pg::ArrayOf(sendIds), pg::ArrayOf(zelIds),
                    pg::ArrayOf(reasons)};
  const std::string set =
      "UPDATE rows SET state = u.state, attempts = rows.attempts + u.marks, updated = $1, "
      "status = CASE WHEN u.answered THEN u.status ELSE rows.status END, "
      "send_id = CASE WHEN u.answered THEN u.send_id ELSE rows.send_id END, "
      "zel_ids = CASE WHEN u.answered THEN u.zel_ids ELSE rows.zel_ids END, "
      "reason = CASE WHEN u.answered THEN u.reason ELSE rows.reason END ";
  const std::string from =
      "FROM unnest($3::bigint[], $4::integer[], $5::text[], $6::boolean[], $7::integer[], $8::text[], $9::text[], "
      "$10::text[]) AS u (num, marks, state, answered, status, send_id, zel_ids, reason) "
      "WHERE rows.campaign = $2 AND rows.num = u.num";
  if (_senderId.empty()) {
    _connection.Execute(set + from, values);
    return;
  }
  // One of many senders. A mark is fenced: it needs this sender's claim on the row and its
  // lease alive in the server's clock, and no hold on the campaign. An answer, or a mark
  // taken back, is written where this sender holds the claim, or where the row became
  // unknown and no one has claimed it since (a late answer, after this sender's lease
  // lapsed and another settled its rows): either way it says what became of the row.
  // A final outcome lets the claim go; a row deferred for a while waits, for every sender.
  values.emplace_back(_senderId);
  values.emplace_back(std::to_string(_terms.deferredWait.count()) + " milliseconds");
  const pg::Result marked = _connection.Execute(
      "WITH done AS (" + set +
          ", claimed_by = CASE WHEN u.state IN ('sent', 'refused', 'unknown', 'excluded') THEN NULL "
          "ELSE rows.claimed_by END, "
          "not_before = CASE WHEN NOT u.answered THEN rows.not_before "
          "WHEN u.state = 'deferred' AND u.status IN (4, 15) THEN now() + $12::interval ELSE NULL END " +
          from +
          " AND CASE WHEN u.state = 'sending' THEN rows.claimed_by = $11 AND " + pg::LeaseAlive(2, 11) +
          " AND NOT EXISTS (SELECT 1 FROM settings h WHERE h.campaign = $2 AND h.key = 'out-of-credit') "
          "ELSE rows.claimed_by = $11 OR (rows.state = 'unknown' AND rows.claimed_by IS NULL) END "
          "RETURNING rows.num, rows.state), "
          "counted AS (UPDATE senders SET sent = sent + (SELECT count(*) FROM done WHERE state = 'sent') "
          "WHERE campaign = $2 AND id = $11 AND EXISTS (SELECT 1 FROM done WHERE state = 'sent')) "
          "SELECT num FROM done WHERE state = 'sending'",
      values);
  std::unordered_set<std::size_t> done;
  for (int k = 0; k < marked.Rows(); ++k) done.insert(static_cast<std::size_t>(marked.Integer(k, 0)));
  bool refused = false;
  for (const std::size_t row : order) {
    if (nets[row].state != RowState::Sending || done.count(row) > 0) continue;
    _refusals.rows.push_back(row);
    refused = true;
  }
  if (holdsCampaign) {
    _connection.Execute("INSERT INTO settings (campaign, key, value) VALUES ($1, 'out-of-credit', $2) "
                        "ON CONFLICT (campaign, key) DO NOTHING",
                        {CampaignId(), now});
  }
  if (refused) {
    const pg::Result held =
        _connection.Execute("SELECT count(*) FROM settings WHERE campaign = $1 AND key = 'out-of-credit'", {CampaignId()});
    _refusals.campaignHeld = _refusals.campaignHeld || held.Integer(0, 0) > 0;
  }
}

void PgJournal::SettleInFlight() {
  if (HasSenders()) return pg::SettleLapsedSenders(_connection, CampaignId());
  Run("UPDATE rows SET state = 'unknown', reason = $1 WHERE campaign = $2 AND state = 'sending'",
      {std::string(kInFlightWhenStopped), CampaignId()});
}

std::unique_ptr<SenderLease> PgJournal::Join(const SenderTerms& terms) {
  if (!HasSenders() || !_campaign) return nullptr;
  _terms = terms;
  KeepAccount(terms.account);
  _senderId = pg::NewSenderId();
  pg::NameSession(_connection, _senderId);
  pg::RegisterSender(_connection, CampaignId(), _senderId, terms.lease);
  // While the hold InsufficientCredit put on the campaign is there, no sender's mark succeeds.
  if (terms.liftCreditHold) Run("DELETE FROM settings WHERE campaign = $1 AND key = 'out-of-credit'", {CampaignId()});
  return pg::MakeLease(_name.journal, _name.schema, CampaignId(), _senderId, terms.lease);
}

// The first sender keeps its account with the campaign, as the rate budget keys it. A run
// on its own may move the campaign to another; one that would send beside live senders for
// another is refused before it registers as a sender.
void PgJournal::KeepAccount(const Account& account) {
  if (account.gateway.empty()) return;
  const Account key = AccountKey(account);
  const std::string mine = key.user + " at " + key.gateway;
  Run("INSERT INTO settings (campaign, key, value) VALUES ($1, 'account', $2) ON CONFLICT (campaign, key) DO NOTHING",
      {CampaignId(), mine});
  const std::string kept = Setting("account").value_or(mine);
  if (kept == mine) return;
  if (pg::CountLiveSenders(_connection, CampaignId()) > 0) {
    throw InputError("the campaign in " + _name.journal + " is being sent for " + kept +
                     " by other senders; join it with that account (--user and --gateway), or run it once they end");
  }
  SetSetting("account", mine);
}

std::size_t PgJournal::LiveSenders() {
  if (!HasSenders() || !_campaign) return 0;
  Flush();
  return pg::CountLiveSenders(_connection, CampaignId());
}

JournalStore::Refusals PgJournal::TakeRefusals() { return std::exchange(_refusals, Refusals{}); }

std::optional<std::chrono::milliseconds> PgJournal::LookAgainIn(bool resendUnknown, Which which) {
  if (_senderId.empty()) return std::nullopt;
  pg::SettleLapsedSenders(_connection, CampaignId());
  const std::string where = which == Which::ToSend ? ToSendWhere(resendUnknown) : kDeferredForNow;
  // Rows a lapsed sender held are free now: claimed at once. Rows live senders hold are
  // looked for again often enough that, should one stop, they go on within a beat of its
  // lease's end.
  const pg::Result found = Run("SELECT EXISTS (SELECT 1 FROM rows WHERE campaign = $1 AND claimed_by IS NULL AND " + where +
                                   (which == Which::ToSend ? " AND (not_before IS NULL OR not_before <= now())" : "") +
                                   "), EXISTS (SELECT 1 FROM rows WHERE campaign = $1 AND claimed_by IS NOT NULL "
                                   "AND claimed_by <> $2 AND (state = 'sending' OR " + where + "))",
                               {CampaignId(), _senderId});
  if (found.Text(0, 0) == "t") return std::chrono::milliseconds(0);
  if (found.Text(0, 1) != "t") return std::nullopt;
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), std::chrono::milliseconds(_terms.lease) / 4);
}

void PgJournal::ReleaseClaims() {
  if (_senderId.empty()) return;
  Run("UPDATE rows SET claimed_by = NULL WHERE campaign = $1 AND claimed_by = $2 AND state <> 'sending'",
      {CampaignId(), _senderId});
}

std::vector<CampaignSender> PgJournal::CampaignSenders() {
  if (!HasSenders() || !_campaign) return {};
  Flush();
  return pg::ListSenders(_connection, CampaignId());
}

std::vector<Row> PgJournal::ClaimRows(std::size_t limit, bool resendUnknown, Which which) {
  // Rows another sender holds, or is claiming now, are passed over (SKIP LOCKED); the claim
  // needs this sender's lease alive, so that a lapsed one takes nothing more. A row the
  // gateway deferred for a while waits out its time in every sender's first pass; the rounds
  // that send such rows again are timed by the run that waits for them.
  // The block is picked once (a WITH that locks is never planned again per row), and only
  // then claimed.
  const pg::Result found = Run(
      std::string("WITH c AS (SELECT num FROM rows WHERE campaign = $1 AND claimed_by IS NULL AND ") +
          (which == Which::ToSend ? std::string(ToSendWhere(resendUnknown)) +
                                        " AND (not_before IS NULL OR not_before <= now())"
                                  : std::string(kDeferredForNow)) +
          " ORDER BY num LIMIT $3 FOR UPDATE SKIP LOCKED) "
          "UPDATE rows SET claimed_by = $2 FROM c WHERE rows.campaign = $1 AND rows.num = c.num AND " +
          pg::LeaseAlive(1, 2) + " RETURNING rows.num, rows.line, rows.id, rows.recipients, rows.message, rows.sender, "
          "rows.at, rows.dropped",
      {CampaignId(), _senderId, Number(limit)});
  return RowsOf(found);
}

std::vector<Row> PgJournal::RowsToSend(std::size_t after, std::size_t limit, bool resendUnknown, Which which) {
  if (!_senderId.empty()) return ClaimRows(limit, resendUnknown, which);
  const pg::Result found = Run(std::string("SELECT num, line, id, recipients, message, sender, at, dropped FROM rows "
                                           "WHERE campaign = $1 AND num > $2 AND ") +
                                   (which == Which::ToSend ? ToSendWhere(resendUnknown) : kDeferredForNow) +
                                   " ORDER BY num LIMIT $3",
                               {CampaignId(), Number(after), Number(limit)});
  return RowsOf(found);
}

// Counts the rows RowsToSend would give, over all pages, for a Which other than ToSend; both use
// the same condition.
std::size_t PgJournal::CountDeferredForNow() {
  const pg::Result count =
      Run(std::string("SELECT count(*) FROM rows WHERE campaign = $1 AND ") + kDeferredForNow, {CampaignId()});
  return static_cast<std::size_t>(count.Integer(0, 0));
}

// The condition is the one RowsToSend uses, so the count and the rows agree for the same
// resendUnknown.
std::size_t PgJournal::CountToSend(bool resendUnknown) {
  if (!_campaign) return 0;
  const pg::Result count = Run(std::string("SELECT count(*) FROM rows WHERE campaign = $1 AND ") +
                                   ToSendWhere(resendUnknown), {CampaignId()});
  return static_cast<std::size_t>(count.Integer(0, 0));
}

// A state no row is in has no group in the result and keeps its initial count.
Counts PgJournal::Totals() {
  Counts counts;
  if (!_campaign) return counts;
  const pg::Result found =
      Run("SELECT state, count(*), coalesce(sum(parts), 0) FROM rows WHERE campaign = $1 GROUP BY state", {CampaignId()});
  for (int k = 0; k < found.Rows(); ++k) {
    const RowState state = RowStateNamed(found.Text(k, 0)).value_or(RowState::Unknown);
    // Added, not assigned: a state name that is not recognised is counted as unknown, beside the
    // rows that really are.
    counts.byState[static_cast<std::size_t>(state)] += static_cast<std::size_t>(found.Integer(k, 1));
    if (state == RowState::Sent) counts.sentParts = found.Integer(k, 2);
  }
  return counts;
}

// Calls `each` for the campaign's rows in order, sent ones with their deliveries summed up.
void PgJournal::ForEachRow(const std::function<void(const ReportRow&)>& each, bool settle) {
  // A chunk of rows at a time, with their deliveries: a campaign of millions is never held
  // whole, and each chunk is read in one snapshot of its own.
  constexpr std::size_t kChunk = 10000;
  std::vector<DeliveryRecipient> recipients;
  for (std::int64_t after = 0;;) {
    const pg::Result rows = Run("SELECT num, line, id, recipients, state, status, zel_ids, reason, dropped, parts, updated "
                                "FROM rows "
                                "WHERE campaign = $1 AND num > $2 ORDER BY num LIMIT $3",
                                {CampaignId(), Number(after), Number(kChunk)});
    // The end is an empty chunk: 25,000 rows take three full or partial chunks and a fourth query
    // that finds nothing.
    if (rows.Rows() == 0) return;
    const std::int64_t last = rows.Integer(rows.Rows() - 1, 0);
    // Bounded by the chunk's last number, so that it reads the deliveries of these rows and no
    // others.
    const pg::Result d = Run("SELECT num, recipient, class, status, first_seen, changed, final, sent FROM deliveries "
                             "WHERE campaign = $1 AND num > $2 AND num <= $3 ORDER BY num, recipient",
                             {CampaignId(), Number(after), Number(last)});
    // Both results are in order of row number, so one index that moves only forward matches them.
    // For rows 4, 5 and 6 and deliveries of 4, 4 and 6, row 4 takes two, row 5 none and row 6 one.
    int next = 0;
    for (int k = 0; k < rows.Rows(); ++k) {
      const std::int64_t number = rows.Integer(k, 0);
      ReportRow row;
      row.line = static_cast<std::size_t>(rows.Integer(k, 1));
      row.id = rows.Text(k, 2);
      row.to = rows.Text(k, 3);
      row.state = RowStateNamed(rows.Text(k, 4)).value_or(RowState::Unknown);
      if (!rows.IsNull(k, 5)) row.status = static_cast<int>(rows.Integer(k, 5));
      row.zelIds = rows.Text(k, 6);
      row.reason = rows.Text(k, 7);
      row.dropped = rows.Text(k, 8);
      row.row = static_cast<std::size_t>(number);
      row.parts = rows.Integer(k, 9);
      row.updated = rows.Text(k, 10);
      // Shows a row in flight as SettleInFlight would store it, but only in what is reported: the
      // table is not changed.
      if (settle && row.state == RowState::Sending) {
        row.state = RowState::Unknown;
        row.reason = kInFlightWhenStopped;
      }
      recipients.clear();
      while (next < d.Rows() && d.Integer(next, 0) < number) ++next;
      for (; next < d.Rows() && d.Integer(next, 0) == number; ++next) {
        DeliveryRecipient r;
        r.row = number;
        r.recipient = d.Integer(next, 1);
        r.delivery = RowDeliveryNamed(d.Text(next, 2));
        if (!d.IsNull(next, 3)) r.status = d.Integer(next, 3);
        r.firstSeen = d.Text(next, 4);
        r.changed = d.Text(next, 5);
        r.final = d.Text(next, 6);
        r.sent = d.Text(next, 7);
        recipients.push_back(std::move(r));
      }
      // Deliveries of a row in another state are read past and left out of the report.
      if (row.state == RowState::Sent) FillDelivery(row, recipients);
      each(row);
    }
    after = last;
  }
}

// Sent rows with no delivery at all. One delivery is enough to take a row off this list, so those
// of all its recipients belong in one unit: after a stop halfway the others would not be asked for
// again.
constexpr const char* kUntracked =
    "SELECT num, zel_ids, updated FROM rows WHERE campaign = $1 AND state = 'sent' AND NOT EXISTS "
    "(SELECT 1 FROM deliveries d WHERE d.campaign = rows.campaign AND d.num = rows.num) ORDER BY num";

// Turns sent rows whose ids did not come from the gateway into unknown ones. They then no longer
// match kUntracked, so ForEachUntracked does not offer them when it is called afterwards.
void PgJournal::SettleNonGatewayIds() {
  const pg::Result sent = Run(kUntracked, {CampaignId()});
  for (int k = 0; k < sent.Rows(); ++k) {
    const std::string zelIds = sent.Text(k, 1);
    if (AreGatewayIds(zelIds)) continue;
    Run("UPDATE rows SET state = 'unknown', reason = $1 WHERE campaign = $2 AND num = $3",
        {NotGatewayIdsReason(zelIds), CampaignId(), sent.Text(k, 0)});
  }
}

void PgJournal::ForEachUntracked(
    const std::function<void(std::int64_t row, const std::string& zelIds, const std::string& updated)>& each) {
  const pg::Result rows = Run(kUntracked, {CampaignId()});
  // The result is complete before the first call, so `each` may add deliveries for the row it is
  // given.
  for (int k = 0; k < rows.Rows(); ++k) each(rows.Integer(k, 0), rows.Text(k, 1), rows.Text(k, 2));
}

// The class starts as 'pending' by the table's default, and the status and the times seen are
// NULL. A second delivery for the same row and recipient breaks the primary key and raises an
// error.
void PgJournal::AddDelivery(std::int64_t row, std::int64_t recipient, std::int64_t zelId, const std::string& sent) {
  Run("INSERT INTO deliveries (campaign, num, recipient, zel_id, sent) VALUES ($1, $2, $3, $4, $5)",
      {CampaignId(), Number(row), Number(recipient), Number(zelId), sent});
}

// Those still pending, the ones UpdateDelivery and ExpireDelivery have not moved to another class.
// A status left empty means none has been stored yet.
std::vector<JournalStore::OpenDelivery> PgJournal::OpenDeliveries() {
  const pg::Result found = Run("SELECT num, recipient, zel_id, sent, status FROM deliveries "
                               "WHERE campaign = $1 AND class = 'pending' ORDER BY num, recipient",
                               {CampaignId()});
  std::vector<OpenDelivery> open;
  open.reserve(static_cast<std::size_t>(found.Rows()));
  for (int k = 0; k < found.Rows(); ++k) {
    OpenDelivery o;
    o.row = found.Integer(k, 0);
    o.recipient = found.Integer(k, 1);
    o.zelId = found.Integer(k, 2);
    o.sent = found.Text(k, 3);
    if (!found.IsNull(k, 4)) o.status = found.Integer(k, 4);
    open.push_back(std::move(o));
  }
  return open;
}

// first_seen keeps the first stamp it gets, and changed moves only when statusChanged is true.
// Seen pending at 10:00 with a changed status and delivered at 10:05, a recipient has first_seen
// 10:00 and changed 10:05. An empty `final` is stored as NULL, replacing one stored before.
void PgJournal::UpdateDelivery(std::int64_t row, std::int64_t recipient, std::int64_t status, RowDelivery delivery,
                               const std::string& stamp, bool statusChanged, const std::string& final) {
  Run("UPDATE deliveries SET status = $1, class = $2, first_seen = coalesce(first_seen, $3), "
      "changed = CASE WHEN $4::boolean THEN $3 ELSE changed END, final = $5 "
      "WHERE campaign = $6 AND num = $7 AND recipient = $8",
      {Number(status), std::string(Name(delivery)), stamp, std::string(statusChanged ? "t" : "f"), OrNull(final),
       CampaignId(), Number(row), Number(recipient)});
}

// Closes a delivery without an answer: its last status and the times it was seen stay, and
// OpenDeliveries no longer gives it.
void PgJournal::ExpireDelivery(std::int64_t row, std::int64_t recipient, const std::string& stamp) {
  Run("UPDATE deliveries SET class = 'expired', final = $1 WHERE campaign = $2 AND num = $3 AND recipient = $4",
      {stamp, CampaignId(), Number(row), Number(recipient)});
}

std::optional<std::string> PgJournal::EarliestOpenSent() {
  const pg::Result earliest =
      Run("SELECT min(sent) FROM deliveries WHERE campaign = $1 AND class = 'pending'", {CampaignId()});
  // min() over no rows still gives one row, holding NULL, so the NULL is what says that nothing is
  // open. The column is text: the least is the earliest as long as the times are written in one
  // form that sorts by time.
  if (earliest.Rows() == 0 || earliest.IsNull(0, 0)) return std::nullopt;
  return earliest.Text(0, 0);
}

void PgJournal::RecordEvent(const JournalEvent& event) {
  // Passed over in silence where events are not kept or there is no campaign, so callers need not
  // ask first.
  if (!KeepsEvents() || !_campaign) return;
  // An httpStatus of 0 means none and is stored as NULL; ForEachEvent turns it back into 0. The
  // order comes from seq, which the database gives out, not from the time.
  Run("INSERT INTO events (campaign, at, kind, value, http_status) VALUES ($1, $2, $3, $4, $5)",
      {CampaignId(), event.at, std::string(Name(event.kind)), Real(event.value),
       event.httpStatus ? pg::Value(std::to_string(event.httpStatus)) : pg::Value()});
}

void PgJournal::ForEachEvent(const std::function<void(const JournalEvent&)>& each) {
  if (!KeepsEvents() || !_campaign) return;
  const pg::Result events = Run("SELECT at, kind, value, coalesce(http_status, 0) FROM events WHERE campaign = $1 "
                                "ORDER BY seq",
                                {CampaignId()});
  for (int k = 0; k < events.Rows(); ++k) {
    const std::optional<JournalEvent::Kind> kind = EventKindNamed(events.Text(k, 1));
    if (!kind) continue;  // a kind a later release added
    JournalEvent event;
    event.kind = *kind;
    event.at = events.Text(k, 0);
    event.value = events.Real(k, 2);
    event.httpStatus = static_cast<int>(events.Integer(k, 3));
    each(event);
  }
}

std::vector<std::pair<std::string, std::string>> PgJournal::Settings() {
  std::vector<std::pair<std::string, std::string>> settings;
  if (!_campaign) return settings;
  // COLLATE "C" sorts by bytes, so the order does not depend on the database's own collation.
  const pg::Result found = Run("SELECT key, value FROM settings WHERE campaign = $1 ORDER BY key COLLATE \"C\"",
                               {CampaignId()});
  for (int k = 0; k < found.Rows(); ++k) settings.emplace_back(found.Text(k, 0), found.Text(k, 1));
  return settings;
}

// Senders with the most rows come first, and equal counts go by the bytes of the name. Rows
// without a sender are counted under "": with 9 of those and 5 each for B and A, the order is "",
// A, B.
std::vector<std::pair<std::string, std::size_t>> PgJournal::Senders() {
  std::vector<std::pair<std::string, std::size_t>> senders;
  if (!_campaign) return senders;
  const pg::Result found = Run("SELECT coalesce(sender, '') AS s, count(*) FROM rows WHERE campaign = $1 "
                               "GROUP BY 1 ORDER BY 2 DESC, coalesce(sender, '') COLLATE \"C\"",
                               {CampaignId()});
  for (int k = 0; k < found.Rows(); ++k) {
    senders.emplace_back(found.Text(k, 0), static_cast<std::size_t>(found.Integer(k, 1)));
  }
  return senders;
}

// Two empty strings when there is no campaign or no such row. A row without a message gives its
// recipients and "".
std::pair<std::string, std::string> PgJournal::RowText(std::size_t row) {
  if (!_campaign) return {};
  const pg::Result found = Run("SELECT recipients, coalesce(message, '') FROM rows WHERE campaign = $1 AND num = $2",
                               {CampaignId(), Number(row)});
  if (found.Rows() == 0) return {};
  return {found.Text(0, 0), found.Text(0, 1)};
}

std::unique_ptr<RateBudget> PgJournal::SharedRate(const Account& account, double cap, Clock& clock) {
  if (account.gateway.empty() || _step < kPgSharedStep) return nullptr;
  return std::make_unique<PgRateBudget>(_name.journal, _name.schema, account, cap, clock);
}

std::unique_ptr<JournalStore::TrackingLease> PgJournal::HoldTracking(std::chrono::milliseconds length) {
  if (!_campaign || _step < kPgSharedStep) return nullptr;
  return std::make_unique<PgTrackingLease>(_name.journal, _name.schema, *_campaign, "the campaign " + _name.campaign,
                                           length);
}

}  // namespace zelsms::batch
