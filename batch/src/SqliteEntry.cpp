// The zelsms-sqlite module's one entry point (SqliteApi.h): SQLite's functions, from the
// libsqlite3 this module links.
#include <type_traits>

#include "SqliteApi.h"

using zelsms::batch::sqlite::SqliteApi;

// Gives the engine a table of the linked libsqlite3's functions; C linkage keeps the exported name
// unmangled, so that it equals kSqliteApiSymbol.
extern "C" __attribute__((visibility("default"))) const SqliteApi* zelsms_sqlite_api() {
  // Filled by position, so the order must be that of SqliteApi's fields: step and reset share a
  // type, and swapping them would still compile.
  static const SqliteApi api{
      &sqlite3_open_v2,    &sqlite3_close,        &sqlite3_errstr,        &sqlite3_errmsg,
      &sqlite3_extended_result_codes, &sqlite3_busy_timeout, &sqlite3_busy_handler, &sqlite3_sleep, &sqlite3_exec, &sqlite3_free,
      &sqlite3_changes,    &sqlite3_prepare_v2,   &sqlite3_finalize,      &sqlite3_bind_int64,
      &sqlite3_bind_int,   &sqlite3_bind_double,  &sqlite3_bind_text,     &sqlite3_bind_null,
      &sqlite3_step,       &sqlite3_reset,        &sqlite3_clear_bindings, &sqlite3_column_int64,
      &sqlite3_column_double, &sqlite3_column_text, &sqlite3_column_bytes, &sqlite3_column_type};
  return &api;
}

// A symbol found by name carries no type, so a signature that drifts from SqliteApiEntry is caught
// here.
static_assert(std::is_same_v<decltype(&zelsms_sqlite_api), zelsms::batch::sqlite::SqliteApiEntry>);
