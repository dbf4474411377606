/*
 * Puts a batch of rows into the outbox as one all-or-nothing transaction, through libpq or SQLite.
 * OpenOutbox picks the class by the form of the queue's name, and the constructor connects, so a
 * queue that cannot be opened raises at once. Both Insert methods take the same path: begin,
 * insert row by row, and at the first refused row roll back and tell a repeated key from other
 * failures. Each object keeps one connection, and when Insert returns a result no transaction is
 * left open on it, which the next BEGIN needs.
 */
#include "OutboxInsert.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace zelsms::testing {
namespace {

// The columns an application writes; the service fills in the rest.
constexpr const char* kInsertPg = "INSERT INTO zelsms_outbox (app_key, recipients, message) VALUES ($1, $2, $3)";
// The numbers follow Insert's array (key, recipients, message), so both statements can take the
// same values although the function wants the key last.
constexpr const char* kEnqueuePg = "SELECT zelsms_enqueue($2, $3, $1)";
constexpr const char* kInsertSqlite = "INSERT INTO zelsms_outbox (app_key, recipients, message) VALUES (?1, ?2, ?3)";
// PostgreSQL's SQLSTATE for a unique key that refused a row.
constexpr const char* kUniqueViolation = "23505";

struct PgFinish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgClear>;

class PgOutbox final : public OutboxInsert {
 public:
  PgOutbox(const std::string& uri, bool enqueue)
      : _insert(enqueue ? kEnqueuePg : kInsertPg), _connection(PQconnectdb(uri.c_str())) {
    if (PQstatus(_connection.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(_connection.get()));
    }
  }

  Inserted Insert(const std::vector<Attempt>& rows, bool commit) override {
    Command("BEGIN");
    for (const Attempt& row : rows) {
      const char* values[] = {row.key.c_str(), row.recipients.c_str(), row.message.c_str()};
      const PgResult result(PQexecParams(_connection.get(), _insert, 3, nullptr, values, nullptr, nullptr, 0));
      const ExecStatusType status = PQresultStatus(result.get());
      // A plain INSERT ends as COMMAND_OK, the SELECT of the function as TUPLES_OK.
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) continue;
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      const bool duplicate = state != nullptr && std::strcmp(state, kUniqueViolation) == 0;
      const std::string message = PQresultErrorMessage(result.get());
      // After an error PostgreSQL refuses further statements until the transaction is rolled back,
      // so without this the connection would be of no use to the next Insert.
      Command("ROLLBACK");
      if (duplicate) return Inserted::Duplicate;
      throw std::runtime_error("insert of " + row.key + ": " + message);
    }
    Command(commit ? "COMMIT" : "ROLLBACK");
    return commit ? Inserted::Committed : Inserted::RolledBack;
  }

 private:
  void Command(const char* sql) {
    const PgResult result(PQexec(_connection.get(), sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      throw std::runtime_error(std::string(sql) + ": " + PQresultErrorMessage(result.get()));
    }
  }

  const char* _insert;
  std::unique_ptr<PGconn, PgFinish> _connection;
};

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

class SqliteOutbox final : public OutboxInsert {
 public:
  explicit SqliteOutbox(const std::string& path) {
    sqlite3* opened = nullptr;
    // SQLITE_OPEN_CREATE is left out, so a missing file is an error rather than a new, empty
    // database.
    const int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    // Taken over before the status is checked: SQLite usually hands out a handle even when opening
    // fails, and that handle holds the text for Failure and still has to be closed.
    _db.reset(opened);
    if (status != SQLITE_OK) throw Failure("cannot open " + path);
    // The service holds the file for moments at a time; an application waits its turn.
    sqlite3_busy_timeout(_db.get(), 30000);
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(_db.get(), kInsertSqlite, -1, &prepared, nullptr) != SQLITE_OK) {
      throw Failure("cannot prepare the insert");
    }
    _insert.reset(prepared);
  }

  Inserted Insert(const std::vector<Attempt>& rows, bool commit) override {
    // IMMEDIATE: the write lock is taken at the start, where a busy wait can still be had;
    // a deferred transaction that upgrades late is refused outright.
    Command("BEGIN IMMEDIATE");
    for (const Attempt& row : rows) {
      const int status = Step(row);
      if (status == SQLITE_DONE) continue;
      // The extended code tells a repeated unique key from other broken constraints, which the
      // plain SQLITE_CONSTRAINT does not. It is read, like the message below, before ROLLBACK
      // replaces the connection's last error.
      const bool duplicate = sqlite3_extended_errcode(_db.get()) == SQLITE_CONSTRAINT_UNIQUE;
      const std::runtime_error failure = Failure("insert of " + row.key);
      sqlite3_reset(_insert.get());
      Command("ROLLBACK");
      if (duplicate) return Inserted::Duplicate;
      throw failure;
    }
    Command(commit ? "COMMIT" : "ROLLBACK");
    return commit ? Inserted::Committed : Inserted::RolledBack;
  }

 private:
  std::runtime_error Failure(const std::string& what) const {
    return std::runtime_error(what + ": " + (_db ? sqlite3_errmsg(_db.get()) : "out of memory"));
  }

  void Command(const char* sql) {
    if (sqlite3_exec(_db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Failure(sql);
  }

  int Step(const Attempt& row) {
    sqlite3_stmt* insert = _insert.get();
    // A statement that has been stepped must be reset before it takes new values, or binding fails
    // with SQLITE_MISUSE. Old bindings survive a reset, but all three are overwritten for each
    // row.
    sqlite3_reset(insert);
    const auto bind = [&](int index, const std::string& text) {
      // An empty text is bound as '' and not as NULL, because data() is not null even for an empty
      // string; a row with no recipients relies on this. SQLITE_TRANSIENT makes SQLite keep its
      // own copy.
      if (sqlite3_bind_text(insert, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        throw Failure("cannot bind a value");
      }
    };
    bind(1, row.key);
    bind(2, row.recipients);
    bind(3, row.message);
    return sqlite3_step(insert);
  }

  // The statement is finalised before the database is closed: declared after it.
  std::unique_ptr<sqlite3, SqliteClose> _db;
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> _insert;
};

}  // namespace

std::unique_ptr<OutboxInsert> OpenOutbox(const std::string& queue, bool enqueue) {
  // rfind from position 0 can match only at the start, so these are prefix tests. Anything else is
  // taken for a SQLite path, and there `enqueue` has no effect.
  if (queue.rfind("postgresql://", 0) == 0 || queue.rfind("postgres://", 0) == 0) {
    return std::make_unique<PgOutbox>(queue, enqueue);
  }
  return std::make_unique<SqliteOutbox>(queue);
}

}  // namespace zelsms::testing
