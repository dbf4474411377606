#include "Sqlite.h"

namespace zelsms::batch::sqlite {

Database::Database(const std::string& path, const std::string& uri, int flags) : _path(path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  _db.reset(db);
  if (opened != SQLITE_OK) {
    throw StorageError(StorageError::When::Opening, path, std::string("cannot open it (") + sqlite3_errstr(opened) + ")");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
}

StorageError Database::Error(StorageError::When when, const std::string& what) const {
  return StorageError(when, _path, what + " (" + sqlite3_errmsg(_db.get()) + ")");
}

void Database::Execute(const char* sql, StorageError::When when) {
  char* error = nullptr;
  if (sqlite3_exec(_db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(_db.get());
    sqlite3_free(error);
    throw StorageError(when, _path, message);
  }
}

Statement::Statement(Database& db, const char* sql) : _db(db) {
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
  _statement.reset(statement);
  if (prepared != SQLITE_OK) throw db.Error(StorageError::When::Opening, "not a batch journal");
}

void Statement::Check(int result, const char* doing) {
  if (result != SQLITE_OK) throw _db.Error(StorageError::When::Writing, doing);
}

Statement& Statement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(_statement.get(), index, value), "cannot bind a value");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  Check(sqlite3_bind_text(_statement.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
        "cannot bind a text");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  Check(sqlite3_bind_double(_statement.get(), index, value), "cannot bind a value");
  return *this;
}

Statement& Statement::BindNull(int index) {
  Check(sqlite3_bind_null(_statement.get(), index), "cannot bind a value");
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<int>& value) {
  Check(value ? sqlite3_bind_int(_statement.get(), index, *value) : sqlite3_bind_null(_statement.get(), index),
        "cannot bind a value");
  return *this;
}

bool Statement::Step() {
  const int result = sqlite3_step(_statement.get());
  if (result == SQLITE_ROW) return true;
  const std::string message = result == SQLITE_DONE ? std::string() : sqlite3_errmsg(_db.get());
  sqlite3_reset(_statement.get());
  sqlite3_clear_bindings(_statement.get());
  if (result != SQLITE_DONE) throw StorageError(StorageError::When::Writing, _db.Path(), message);
  return false;
}

void Statement::Run() {
  if (Step()) {
    sqlite3_reset(_statement.get());
    throw _db.Error(StorageError::When::Writing, "a statement yielded a row it should not");
  }
}

bool Statement::TryRun() {
  const int result = sqlite3_step(_statement.get());
  if (result == SQLITE_DONE) {
    sqlite3_reset(_statement.get());
    sqlite3_clear_bindings(_statement.get());
    return true;
  }
  const std::string message = sqlite3_errmsg(_db.get());
  sqlite3_reset(_statement.get());
  sqlite3_clear_bindings(_statement.get());
  if ((result & 0xFF) == SQLITE_CONSTRAINT) return false;
  throw StorageError(StorageError::When::Writing, _db.Path(), message);
}

std::int64_t Statement::Integer(int column) const { return sqlite3_column_int64(_statement.get(), column); }

double Statement::Real(int column) const { return sqlite3_column_double(_statement.get(), column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(_statement.get(), column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(_statement.get(), column)))
              : std::string();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(_statement.get(), column) == SQLITE_NULL; }

Transaction::Transaction(Database& db) : _db(db) { _db.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (_open) sqlite3_exec(_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);  // never throws
}

void Transaction::Commit() {
  _db.Execute("COMMIT");
  _open = false;
}

}  // namespace zelsms::batch::sqlite
