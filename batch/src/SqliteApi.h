// SQLite's functions as the engine calls them: from the module zelsms-sqlite.so, which links
// libsqlite3 and is loaded (Module.h) the first time a journal is opened. libsqlite3 binds
// all its symbols when it is loaded (it is built with BIND_NOW), a tenth of the start of a
// command such as `zelsms credit`, which opens no journal.
#pragma once

#include <sqlite3.h>

namespace zelsms::batch::sqlite {

struct SqliteApi {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_extended_result_codes) extended_result_codes;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_busy_handler) busy_handler;
  decltype(&sqlite3_sleep) sleep;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_free) free;
  decltype(&sqlite3_changes) changes;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_int) bind_int;
  decltype(&sqlite3_bind_double) bind_double;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_clear_bindings) clear_bindings;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_double) column_double;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_column_type) column_type;
};

// The functions, loading the module on the first call. Raises StorageError (When::Opening)
// when it cannot be loaded, on that call and every later one.
[[nodiscard]] const SqliteApi& Sqlite();

// ---- between the engine and the module

inline constexpr const char* kSqliteApiSymbol = "zelsms_sqlite_api";
using SqliteApiEntry = const SqliteApi* (*)();

}  // namespace zelsms::batch::sqlite
