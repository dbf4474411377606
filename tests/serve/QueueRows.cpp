/*
 * Runs one fixed SELECT against either store and hands the result back as a table of strings.
 * Query chooses the store by the queue's prefix and opens a new connection for each call, so
 * nothing is kept between calls. A failure gives an empty table and a message in `error`, which
 * ReadQueue passes on and Count turns into -1.
 */
#include "QueueRows.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <utility>

namespace zelsms::testing {
namespace {

// ReadQueue picks these columns by position. coalesce gives a missing key or reason as an empty
// text, which the ledger's check for a reason looks for.
constexpr const char* kRows =
    "SELECT coalesce(app_key, ''), state, coalesce(reason, '') FROM zelsms_outbox ORDER BY id";
constexpr const char* kSettled = "SELECT count(*) FROM zelsms_outbox WHERE state IN ('sent', 'refused', 'unknown')";
constexpr const char* kSending = "SELECT count(*) FROM zelsms_outbox WHERE state = 'sending'";

using Table = std::vector<std::vector<std::string>>;

struct PgFinish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

Table QueryPg(const std::string& uri, const char* sql, std::string& error) {
  const std::unique_ptr<PGconn, PgFinish> connection(PQconnectdb(uri.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    error = PQerrorMessage(connection.get());
    return {};
  }
  const std::unique_ptr<PGresult, PgClear> result(PQexec(connection.get(), sql));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    error = PQresultErrorMessage(result.get());
    return {};
  }
  Table table(static_cast<std::size_t>(PQntuples(result.get())));
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    // PQgetvalue points into the result, so each value is copied before the result is cleared on
    // return.
    for (int c = 0; c < PQnfields(result.get()); ++c) table[r].emplace_back(PQgetvalue(result.get(), r, c));
  }
  return table;
}

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

Table QuerySqlite(const std::string& path, const char* sql, std::string& error) {
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  // Owns the handle even when opening failed. The statement is declared later and so finalised
  // first, as sqlite3_close refuses a connection that still has one.
  const std::unique_ptr<sqlite3, SqliteClose> db(opened);
  sqlite3_stmt* prepared = nullptr;
  // The service and the writers hold the file for moments at a time.
  if (status != SQLITE_OK || sqlite3_busy_timeout(db.get(), 10000) != SQLITE_OK ||
      sqlite3_prepare_v2(db.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db.get()) : "out of memory";
    return {};
  }
  const std::unique_ptr<sqlite3_stmt, SqliteFinalize> statement(prepared);
  Table table;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    std::vector<std::string>& row = table.emplace_back();
    for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
      const unsigned char* text = sqlite3_column_text(statement.get(), c);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // The loop stops at anything but a row. If that is not DONE, say a lock that outlasted the wait,
  // the rows read so far are dropped, so part of the queue is not taken for the whole.
  if (step != SQLITE_DONE) {
    error = sqlite3_errmsg(db.get());
    return {};
  }
  return table;
}

Table Query(const std::string& queue, const char* sql, std::string& error) {
  error.clear();
  const bool pg = queue.rfind("postgresql://", 0) == 0 || queue.rfind("postgres://", 0) == 0;
  return pg ? QueryPg(queue, sql, error) : QuerySqlite(queue, sql, error);
}

}  // namespace

// An empty outbox also gives no rows, so a caller has to look at `error` to tell it from a failed
// read.
std::vector<QueueRow> ReadQueue(const std::string& queue, std::string& error) {
  std::vector<QueueRow> rows;
  for (std::vector<std::string>& row : Query(queue, kRows, error)) {
    rows.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
  }
  return rows;
}

namespace {

long long Count(const std::string& queue, const char* sql) {
  std::string error;
  const Table table = Query(queue, sql, error);
  // count(*) yields one row, "0", even for an empty outbox, so an empty table here means that the
  // query failed.
  return table.empty() ? -1 : std::stoll(table[0][0]);
}

}  // namespace

long long CountSettled(const std::string& queue) { return Count(queue, kSettled); }
long long CountSending(const std::string& queue) { return Count(queue, kSending); }

}  // namespace zelsms::testing
