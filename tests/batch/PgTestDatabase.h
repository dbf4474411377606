// A database of its own for one test case, made from the template of the CTest run's
// PostgreSQL server (tests/support/pg-server.sh) and dropped when the case ends, reached on
// the server's Unix socket or over TCP on 127.0.0.1; and which store an engine test runs on.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zelsms::batch::testing {

enum class Store { Sqlite, Postgresql };
inline std::ostream& operator<<(std::ostream& out, Store store) {
  return out << (store == Store::Sqlite ? "Sqlite" : "Postgresql");
}

class PgTestDatabase {
 public:
  // Fails the test (it is not skipped) when the run's server is not there.
  PgTestDatabase();
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // postgresql:///NAME?host=…: no password, the server trusts its own socket.
  [[nodiscard]] const std::string& Uri() const { return _uri; }
  // The server's TCP port on 127.0.0.1.
  [[nodiscard]] int TcpPort() const { return _tcpPort; }
  // The database over TCP at 127.0.0.1:`port` (the server's own, or a proxy's in front of
  // it): the URI names the file that holds the password (passfile=…), never the password.
  [[nodiscard]] std::string TcpUri(int port) const;
  // Runs `sql` on the database, as a person with psql would; a failure fails the test.
  void Sql(const std::string& sql) const;
  // The first column of the first row `sql` gives, or -1 when it gives none or fails.
  [[nodiscard]] std::int64_t Scalar(const std::string& sql) const;
  // Every row `sql` gives, each column as text; none when it fails.
  [[nodiscard]] std::vector<std::vector<std::string>> Query(const std::string& sql) const;

 private:
  std::string _socketDir, _name, _uri;
  int _tcpPort = 0;
};

}  // namespace zelsms::batch::testing
