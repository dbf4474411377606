// A small layer over SQLite's C interface: a connection, a prepared statement and a
// transaction, each owning its handle. Every bind and step is checked and a failure raises
// StorageError naming the file and SQLite's message; a Transaction not committed rolls
// back when it is destroyed, so that an error thrown half way never leaves one open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SqliteApi.h"
#include "zelsms/batch/Errors.h"

namespace zelsms::batch::sqlite {

class Database {
 public:
  // `uri` may carry query parameters (immutable=1); `path` is what messages name.
  Database(const std::string& path, const std::string& uri, int flags);
  [[nodiscard]] sqlite3* get() const { return _db.get(); }
  [[nodiscard]] const std::string& Path() const { return _path; }

  // Runs statements that return no rows; `when` says which StorageError a failure is.
  void Execute(const char* sql, StorageError::When when = StorageError::When::Writing);
  [[nodiscard]] StorageError Error(StorageError::When when, const std::string& what) const;

  // Instead of the 5 s busy time-out: a lock held by other connections is waited for as long
  // as `keepWaiting` says, sleeping a little longer each time (up to kLongestNap). It is
  // told how long this wait has lasted, and `tell` is true once the wait is long
  // (kLongWait) and every kTellEvery after.
  using BusyWait = std::function<bool(std::chrono::milliseconds waited, bool tell)>;
  void WaitWhileBusy(BusyWait keepWaiting);
  static constexpr std::chrono::milliseconds kLongestNap{50};
  static constexpr std::chrono::milliseconds kLongWait{5000};
  static constexpr std::chrono::milliseconds kTellEvery{30000};

 private:
  struct Busy {
    BusyWait keepWaiting;
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds told{0};
  };
  static int OnBusy(void* busy, int count);
  std::unique_ptr<Busy> _busy;  // before _db: the handler's state outlives the connection
  struct Close {
    void operator()(sqlite3* db) const { Sqlite().close(db); }
  };
  std::string _path;
  std::unique_ptr<sqlite3, Close> _db;
};

// Finalised when destroyed: a Statement must not outlive its Database (owners declare the
// Database first, so that it is destroyed last).
class Statement {
 public:
  Statement(Database& db, const char* sql);

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, const std::optional<int>& value);  // empty: NULL
  Statement& BindNull(int index);
  // True while it yields a row; at the end (SQLITE_DONE) it resets itself and clears its
  // bindings, ready for the next use.
  [[nodiscard]] bool Step();
  // For a statement that yields no row.
  void Run();
  // The same, but false instead of an error when a constraint (a unique key) refuses it.
  [[nodiscard]] bool TryRun();

  [[nodiscard]] std::int64_t Integer(int column) const;
  [[nodiscard]] double Real(int column) const;
  [[nodiscard]] std::string Text(int column) const;
  [[nodiscard]] bool IsNull(int column) const;

 private:
  void Check(int result, const char* doing);
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { Sqlite().finalize(statement); }
  };
  Database& _db;
  std::unique_ptr<sqlite3_stmt, Finalize> _statement;
};

class Transaction {
 public:
  // BEGIN IMMEDIATE: the write lock is taken now, not at the first write.
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& _db;
  bool _open = true;
};

}  // namespace zelsms::batch::sqlite
