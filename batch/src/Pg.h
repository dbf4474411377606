// A small layer over libpq: a connection and a result, each owning its handle, a transaction
// that rolls back when it is not committed, and statements that always go with their values
// apart from their text (PQexecParams), so that nothing a user gives is ever read as SQL.
// Every status is checked; a failure raises StorageError naming the database (never its
// password: a URI that holds one is refused before it is used).
#pragma once

#include "PgApi.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch::pg {

// A statement's value: empty is NULL.
using Value = std::optional<std::string>;
using Values = std::vector<Value>;

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : _result(result) {}
  [[nodiscard]] int Rows() const { return _result ? Pq().ntuples(_result.get()) : 0; }
  [[nodiscard]] bool IsNull(int row, int column) const { return Pq().getisnull(_result.get(), row, column) != 0; }
  [[nodiscard]] std::string Text(int row, int column) const { return Pq().getvalue(_result.get(), row, column); }
  [[nodiscard]] std::int64_t Integer(int row, int column) const;
  [[nodiscard]] double Real(int row, int column) const;
  // The rows an INSERT, UPDATE or DELETE touched.
  [[nodiscard]] std::int64_t Changed() const;
  // PGRES_FATAL_ERROR for no result at all (out of memory, or the connection lost).
  [[nodiscard]] ExecStatusType Status() const {
    return _result ? Pq().resultStatus(_result.get()) : PGRES_FATAL_ERROR;
  }
  [[nodiscard]] std::string Message() const { return _result ? Pq().resultErrorMessage(_result.get()) : ""; }

 private:
  struct Clear {
    void operator()(PGresult* result) const { Pq().clear(result); }
  };
  std::unique_ptr<PGresult, Clear> _result;
};

class Connection {
 public:
  // `uri` is a libpq connection URI (postgresql://… or postgres://…); the password comes from
  // libpq's own places (PGPASSWORD, ~/.pgpass, a service file). Raises InputError for a URI
  // that holds a password or cannot be read, StorageError(Opening) when the server cannot be
  // reached.
  explicit Connection(const std::string& uri);
  [[nodiscard]] const std::string& Name() const { return _name; }

  // One statement and its values; raises StorageError(`when`) unless it succeeded.
  Result Execute(const std::string& sql, const Values& values = {},
                 StorageError::When when = StorageError::When::Writing);
  // For what libpq offers beyond statements (LISTEN's socket and notifications).
  [[nodiscard]] PGconn* Raw() const { return _connection.get(); }

 private:
  struct Finish {
    void operator()(PGconn* connection) const { Pq().finish(connection); }
  };
  std::string _name;
  std::unique_ptr<PGconn, Finish> _connection;
};

class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection& _connection;
  bool _open = true;
};

// Whether `journal` names a PostgreSQL database rather than a file.
[[nodiscard]] bool IsDatabaseUri(const std::string& journal);

// A PostgreSQL array literal of `values` ({"a",NULL,"b"}), for one statement that carries
// many rows' values (unnest) instead of a round trip for each.
[[nodiscard]] std::string ArrayOf(const Values& values);

}  // namespace zelsms::batch::pg
