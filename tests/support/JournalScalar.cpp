/*
 * Opens a SQLite file read-only, runs one statement and returns its first column as an integer,
 * with every failure turned into -1.
 */
#include "JournalScalar.h"

#include <sqlite3.h>

#include <memory>

namespace zelsms::testing {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

std::int64_t Scalar(const std::string& path, const char* sql) {
  sqlite3* opened = nullptr;
  const int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  // A failed open can still give a handle, so it is owned before the check. The statement,
  // declared later, is finalized before the database closes.
  const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
  if (status != SQLITE_OK) return -1;
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* prepared = nullptr;
  const int prepareStatus = sqlite3_prepare_v2(db.get(), sql, -1, &prepared, nullptr);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(prepared);
  if (prepareStatus != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace zelsms::testing
