/*
 * Reaches SQLite through a table of functions taken from a module loaded at run time, and wraps
 * connections, prepared statements and transactions around it. A Database must be open before a
 * Statement is prepared or a Transaction begun on it, and has to outlive both. Values are bound,
 * then stepped; reaching the end or failing resets the statement and clears its bindings, so the
 * next use binds afresh. Failures become StorageError, which carries SQLite's message and whether
 * opening or writing failed.
 */
#include "Sqlite.h"

#include <algorithm>

#include "Module.h"

namespace zelsms::batch::sqlite {

const SqliteApi& Sqlite() {
  // Loaded once, by the first caller, and kept until the process ends, after every
  // connection (each belongs to a run or a report).
  static Module module("zelsms-sqlite.so");
  // A failed lookup is kept as null too, so each later call throws again without another try.
  static const SqliteApi* const api = [] {
    const auto entry = reinterpret_cast<SqliteApiEntry>(module.Symbol(kSqliteApiSymbol));
    return entry ? entry() : nullptr;
  }();
  if (!api) throw StorageError(StorageError::When::Opening, "SQLite", module.Failure());
  return *api;
}

Database::Database(const std::string& path, const std::string& uri, int flags) : _path(path) {
  sqlite3* db = nullptr;
  const int opened = Sqlite().open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the result is looked at, since SQLite may hand back a handle even when opening
  // fails.
  _db.reset(db);
  if (opened != SQLITE_OK) {
    throw StorageError(StorageError::When::Opening, path, std::string("cannot open it (") + Sqlite().errstr(opened) + ")");
  }
  // TryRun has to mask these codes back to their primary one.
  Sqlite().extended_result_codes(db, 1);
  Sqlite().busy_timeout(db, 5000);
}

// SQLite keeps the raw pointer to the state, so it lives on the heap, owned by this object. A
// connection has one busy handler: this replaces the time-out set on opening.
void Database::WaitWhileBusy(BusyWait keepWaiting) {
  _busy = std::make_unique<Busy>();
  _busy->keepWaiting = std::move(keepWaiting);
  Sqlite().busy_handler(_db.get(), &Database::OnBusy, _busy.get());
}

int Database::OnBusy(void* state, int count) {
  using std::chrono::milliseconds;
  auto& busy = *static_cast<Busy*>(state);
  const auto now = std::chrono::steady_clock::now();
  // SQLite counts from 0 for each new wait on a lock, so the times of the last wait are dropped
  // here.
  if (count == 0) {
    busy.since = now;
    busy.told = milliseconds(0);
  }
  const auto waited = std::chrono::duration_cast<milliseconds>(now - busy.since);
  // Told first once the wait reaches kLongWait, then again after each further kTellEvery; zero
  // means not told yet.
  const bool tell = waited >= kLongWait && (busy.told == milliseconds(0) || waited - busy.told >= kTellEvery);
  if (tell) busy.told = waited;
  // Zero makes SQLite give up, and the call that met the lock fails as busy.
  if (!busy.keepWaiting(waited, tell)) return 0;
  // 1, 2, 4 ... ms: a writer's commit is usually over at once, a long one is not polled hard.
  // SQLite's own sleep, as its busy time-out has it.
  Sqlite().sleep(static_cast<int>(std::min(kLongestNap, milliseconds(1LL << std::min(count, 6))).count()));
  return 1;
}

StorageError Database::Error(StorageError::When when, const std::string& what) const {
  return StorageError(when, _path, what + " (" + Sqlite().errmsg(_db.get()) + ")");
}

void Database::Execute(const char* sql, StorageError::When when) {
  char* error = nullptr;
  if (Sqlite().exec(_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied before the free below, as SQLite allocated the text.
    const std::string message = error ? error : Sqlite().errmsg(_db.get());
    Sqlite().free(error);
    throw StorageError(when, _path, message);
  }
}

Statement::Statement(Database& db, const char* sql) : _db(db) {
  sqlite3_stmt* statement = nullptr;
  const int prepared = Sqlite().prepare_v2(db.get(), sql, -1, &statement, nullptr);
  _statement.reset(statement);
  // Preparing checks the SQL against the schema, so a file without the expected tables or columns
  // fails here.
  if (prepared != SQLITE_OK) throw db.Error(StorageError::When::Opening, "not a batch journal");
}

void Statement::Check(int result, const char* doing) {
  if (result != SQLITE_OK) throw _db.Error(StorageError::When::Writing, doing);
}

Statement& Statement::Bind(int index, std::int64_t value) {
  Check(Sqlite().bind_int64(_statement.get(), index, value), "cannot bind a value");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the text, so the view need not last until Step.
  Check(Sqlite().bind_text(_statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
        "cannot bind a text");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  Check(Sqlite().bind_double(_statement.get(), index, value), "cannot bind a value");
  return *this;
}

Statement& Statement::BindNull(int index) {
  Check(Sqlite().bind_null(_statement.get(), index), "cannot bind a value");
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<int>& value) {
  Check(value ? Sqlite().bind_int(_statement.get(), index, *value) : Sqlite().bind_null(_statement.get(), index),
        "cannot bind a value");
  return *this;
}

bool Statement::Step() {
  const int result = Sqlite().step(_statement.get());
  if (result == SQLITE_ROW) return true;
  // Read before the reset and the clearing, which may replace the connection's last message.
  const std::string message = result == SQLITE_DONE ? std::string() : Sqlite().errmsg(_db.get());
  Sqlite().reset(_statement.get());
  Sqlite().clear_bindings(_statement.get());
  if (result != SQLITE_DONE) throw StorageError(StorageError::When::Writing, _db.Path(), message);
  return false;
}

void Statement::Run() {
  if (Step()) {
    Sqlite().reset(_statement.get());
    throw _db.Error(StorageError::When::Writing, "a statement yielded a row it should not");
  }
}

// False when a constraint refused the row; any other failure, or a row returned, throws.
bool Statement::TryRun() {
  const int result = Sqlite().step(_statement.get());
  if (result == SQLITE_DONE) {
    Sqlite().reset(_statement.get());
    Sqlite().clear_bindings(_statement.get());
    return true;
  }
  const std::string message = Sqlite().errmsg(_db.get());
  Sqlite().reset(_statement.get());
  Sqlite().clear_bindings(_statement.get());
  // The low byte is the primary code: a unique violation, 2067, gives 19, SQLITE_CONSTRAINT.
  if ((result & 0xFF) == SQLITE_CONSTRAINT) return false;
  throw StorageError(StorageError::When::Writing, _db.Path(), message);
}

std::int64_t Statement::Integer(int column) const { return Sqlite().column_int64(_statement.get(), column); }

double Statement::Real(int column) const { return Sqlite().column_double(_statement.get(), column); }

// The length is asked for after the text, as the conversion to text can change it. NULL reads as
// empty; IsNull tells them apart.
std::string Statement::Text(int column) const {
  const unsigned char* text = Sqlite().column_text(_statement.get(), column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(Sqlite().column_bytes(_statement.get(), column)))
              : std::string();
}

bool Statement::IsNull(int column) const { return Sqlite().column_type(_statement.get(), column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at once, so a wait for another writer happens here and not
// halfway through.
Transaction::Transaction(Database& db) : _db(db) { _db.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (_open) Sqlite().exec(_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);  // never throws
}

void Transaction::Commit() {
  _db.Execute("COMMIT");
  // Reached only if COMMIT succeeded; otherwise the destructor rolls back.
  _open = false;
}

}  // namespace zelsms::batch::sqlite
