#include "PgTestDatabase.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace zelsms::batch::testing {
namespace {

struct Finish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Result = std::unique_ptr<PGresult, Clear>;

Connection Connect(const std::string& uri) {
  Connection connection(PQconnectdb(uri.c_str()));
  EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK) << uri << ": " << PQerrorMessage(connection.get());
  return connection;
}

// Only what this file makes itself goes into the statements below: no value needs quoting.
bool Run(const std::string& uri, const std::string& sql) {
  const Connection connection = Connect(uri);
  const Result result(PQexec(connection.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  EXPECT_TRUE(ok) << sql << ": " << PQresultErrorMessage(result.get());
  return ok;
}

std::string UriOf(const std::string& socketDir, int port, const std::string& database) {
  return "postgresql:///" + database + "?host=" + socketDir + "&port=" + std::to_string(port) + "&user=zelsms";
}

}  // namespace

PgTestDatabase::PgTestDatabase() {
  std::ifstream state(ZELSMS_PG_STATE);
  std::string port;
  std::getline(state, _socketDir);
  std::getline(state, port);
  _tcpPort = std::atoi(port.c_str());
  if (_socketDir.empty() || _tcpPort <= 0) {
    ADD_FAILURE() << "no PostgreSQL server for this run (" << ZELSMS_PG_STATE
                  << " is missing): run the tests with ctest, which starts it";
    return;
  }
  static std::atomic<int> made{0};
  _name = "zelsms_case_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
  _uri = UriOf(_socketDir, _tcpPort, _name);
  if (!Run(UriOf(_socketDir, _tcpPort, "postgres"), "CREATE DATABASE " + _name + " TEMPLATE zelsms_template")) _name.clear();
}

PgTestDatabase::~PgTestDatabase() {
  if (_name.empty()) return;
  (void)Run(UriOf(_socketDir, _tcpPort, "postgres"), "DROP DATABASE IF EXISTS " + _name + " WITH (FORCE)");
}

std::string PgTestDatabase::TcpUri(int port) const {
  return "postgresql://127.0.0.1:" + std::to_string(port) + "/" + _name + "?user=zelsms&sslmode=disable&passfile=" +
         _socketDir + "/pgpass";
}

void PgTestDatabase::Sql(const std::string& sql) const { (void)Run(_uri, sql); }

std::int64_t PgTestDatabase::Scalar(const std::string& sql) const {
  const Connection connection = Connect(_uri);
  const Result result(PQexec(connection.get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) return -1;
  return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
}

std::vector<std::vector<std::string>> PgTestDatabase::Query(const std::string& sql) const {
  const Connection connection = Connect(_uri);
  const Result result(PQexec(connection.get(), sql.c_str()));
  std::vector<std::vector<std::string>> rows;
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c) row.emplace_back(PQgetvalue(result.get(), r, c));
  }
  return rows;
}

}  // namespace zelsms::batch::testing
