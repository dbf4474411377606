/*
 * Keeps a batch's settings and row states in two SQLite tables and reads them back as single
 * settings, a state per row, totals or report rows. The constructor opens the database, creates
 * missing tables, then prepares the three statements that AddRow, MarkSending and Record bind anew
 * on each call; the other queries prepare their own. All of these run through Step, which turns an
 * SQLite error into a Failure. Outside Begin and Commit, each write is a transaction of its own.
 */
#include "Journal.h"

#include <sys/stat.h>

#include <iterator>

#include "Failure.h"

namespace zelsms::cli {
namespace {

// Indexed by RowState's value, so the order must match the enum. The same spellings stand in the
// CHECK of kSchema; a name changed only here would make writes of that state fail.
constexpr const char* kStateNames[kRowStates] = {"pending", "sending", "sent", "refused", "failed", "unknown"};

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS batch (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rows (
  row        INTEGER PRIMARY KEY,
  line       INTEGER NOT NULL,
  id         TEXT NOT NULL,
  recipients TEXT NOT NULL,
  parts      INTEGER NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('pending','sending','sent','refused','failed','unknown')),
  status     INTEGER,
  send_id    TEXT,
  zel_ids    TEXT,
  reason     TEXT,
  attempts   INTEGER NOT NULL DEFAULT 0,
  updated    TEXT
);
)";

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Copies the column at once, since SQLite's pointer lasts only until the statement is stepped,
// reset or finalized; NULL reads as an empty text.
std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

const char* Name(RowState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<RowState> RowStateNamed(const std::string& name) {
  for (std::size_t i = 0; i < kRowStates; ++i) {
    if (name == kStateNames[i]) return static_cast<RowState>(i);
  }
  return std::nullopt;
}

std::size_t JournalCounts::Total() const {
  std::size_t total = 0;
  for (const std::size_t n : byState) total += n;
  return total;
}

Journal::Journal(const std::string& path, bool create) : _path(path) {
  if (!create && !Exists(path)) throw Failure(kUsage, "no journal at " + path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before the check, because SQLite may hand back a handle even when opening fails, and it
  // must still be closed.
  _db.reset(db);
  if (opened != SQLITE_OK) throw Failure(kUsage, "cannot open the journal " + path + ": " + sqlite3_errstr(opened));
  sqlite3_busy_timeout(_db.get(), 5000);
  // SQLite reads the file only when it is first used, so a file that is no database fails here
  // rather than at the open; the Failure is rethrown as a usage error naming the path.
  try {
    // FULL: a commit is on disk when it returns, so "sending" survives a power cut.
    Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Execute(kSchema);
  } catch (const Failure& failure) {
    throw Failure(kUsage, path + " is not a batch journal (" + failure.what() + ")");
  }
  // Prepared after the schema, since preparing needs the tables to exist; an older `rows` table
  // lacking one of these columns is refused here.
  _addRow = Prepare("INSERT INTO rows (row, line, id, recipients, parts, state) VALUES (?, ?, ?, ?, ?, 'pending')");
  _markSending = Prepare("UPDATE rows SET state = 'sending', attempts = attempts + 1, updated = ? WHERE row = ?");
  _record = Prepare("UPDATE rows SET state = ?, status = ?, send_id = ?, zel_ids = ?, reason = ?, updated = ? WHERE row = ?");
}

Statement Journal::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(_db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw Failure(kUsage, _path + " is not a batch journal (" + sqlite3_errmsg(_db.get()) + ")");
  }
  return Statement(statement);
}

// True means a row is ready to read and the statement stays open on it; at the end or on an error
// it is reset, so a kept statement can be bound and run again.
bool Journal::Step(sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) return true;
  sqlite3_reset(statement);
  if (result != SQLITE_DONE) throw Failure(kNoAnswer, "the journal " + _path + ": " + sqlite3_errmsg(_db.get()));
  return false;
}

void Journal::Execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(_db.get());
    sqlite3_free(error);
    throw Failure(kNoAnswer, "the journal " + _path + ": " + message);
  }
}

std::optional<std::string> Journal::Setting(const std::string& key) {
  Statement statement = Prepare("SELECT value FROM batch WHERE key = ?");
  sqlite3_bind_text(statement.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (!Step(statement.get())) return std::nullopt;
  std::string value = Text(statement.get(), 0);
  sqlite3_reset(statement.get());
  return value;
}

void Journal::SetSetting(const std::string& key, const std::string& value) {
  Statement statement = Prepare("INSERT OR REPLACE INTO batch (key, value) VALUES (?, ?)");
  sqlite3_bind_text(statement.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement.get(), 2, value.c_str(), -1, SQLITE_TRANSIENT);
  Step(statement.get());
}

// IMMEDIATE takes the write lock at once, so another writer is waited for here, up to the 5 s busy
// timeout, and not at the first change inside the transaction.
void Journal::Begin() { Execute("BEGIN IMMEDIATE"); }
void Journal::Commit() { Execute("COMMIT"); }

void Journal::AddRow(const JournalRow& row) {
  sqlite3_stmt* s = _addRow.get();
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(row.row));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row.line));
  sqlite3_bind_text(s, 3, row.id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, row.to.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 5, row.parts);
  Step(s);
}

void Journal::MarkSending(std::size_t row, const std::string& now) {
  sqlite3_stmt* s = _markSending.get();
  // Bound without a copy: `now` outlives the Step below, and the next call binds again before it
  // runs the statement.
  sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row));
  Step(s);
}

void Journal::Record(std::size_t row, const RowOutcome& outcome, const std::string& now) {
  sqlite3_stmt* s = _record.get();
  sqlite3_bind_text(s, 1, Name(outcome.state), -1, SQLITE_STATIC);
  if (outcome.status) {
    sqlite3_bind_int(s, 2, *outcome.status);
  } else {
    sqlite3_bind_null(s, 2);
  }
  sqlite3_bind_text(s, 3, outcome.sendId.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, outcome.zelIds.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 5, outcome.reason.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 6, now.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(row));
  Step(s);
}

std::vector<RowState> Journal::States() {
  // Starts with the unused index 0 and grows to the highest row stored; a number skipped in the
  // table reads as Pending. Rows 1 and 3 give four entries, with 0 and 2 Pending.
  std::vector<RowState> states(1, RowState::Pending);
  Statement statement = Prepare("SELECT row, state FROM rows ORDER BY row");
  while (Step(statement.get())) {
    const auto row = static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
    if (row >= states.size()) states.resize(row + 1, RowState::Pending);
    states[row] = RowStateNamed(Text(statement.get(), 1)).value_or(RowState::Unknown);
  }
  return states;
}

JournalCounts Journal::Counts() {
  JournalCounts counts;
  Statement statement = Prepare("SELECT state, count(*), sum(parts) FROM rows GROUP BY state");
  while (Step(statement.get())) {
    const RowState state = RowStateNamed(Text(statement.get(), 0)).value_or(RowState::Unknown);
    // Added, not assigned, because a state name that RowStateNamed does not know is counted as
    // Unknown beside the real unknown rows.
    counts.byState[static_cast<std::size_t>(state)] += static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 1));
    if (state == RowState::Sent) counts.sentParts = sqlite3_column_int64(statement.get(), 2);
  }
  return counts;
}

// The column numbers follow the SELECT in ForEachRow, so change both together. Status is tested
// for NULL apart, since sqlite3_column_int would give 0 for it.
Journal::ReportRow Journal::ReadReportRow(sqlite3_stmt* s) {
  ReportRow row{static_cast<std::size_t>(sqlite3_column_int64(s, 0)),
                Text(s, 1),
                Text(s, 2),
                RowStateNamed(Text(s, 3)).value_or(RowState::Unknown),
                std::nullopt,
                Text(s, 5),
                Text(s, 6)};
  if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.status = sqlite3_column_int(s, 4);
  return row;
}

}  // namespace zelsms::cli
