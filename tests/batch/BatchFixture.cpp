/*
 * Implements the shared helpers of the batch tests. The constructor makes the folder that Write
 * fills and the destructor deletes; SendPlan ties a file there to its journal and the virtual
 * clock. Rows reads a journal through the engine's report, while Sql and Scalar open it with
 * SQLite directly.
 */
#include "BatchFixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zelsms::batch::testing {

BatchFixture::BatchFixture(const std::string& kind) {
  std::string dir = "/tmp/zelsms-" + kind + "-test-XXXXXX";
  // mkdtemp replaces the X's in the buffer itself, hence the writable data().
  home = ::mkdtemp(dir.data());
}

BatchFixture::~BatchFixture() { std::filesystem::remove_all(home); }

std::string BatchFixture::Write(const std::string& name, const std::string& text) const {
  const std::string path = home + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

Plan BatchFixture::SendPlan(const std::string& file, std::size_t parallel) {
  Plan plan;
  plan.file = file;
  plan.journal = DefaultJournalPath(file);
  plan.sender = "10001234";
  plan.parallel = parallel;
  // Points into the fixture, so the plan must not be used after it.
  plan.clock = &time;
  return plan;
}

std::vector<ReportRow> BatchFixture::Rows(const std::string& journal) {
  std::vector<ReportRow> rows;
  JournalReport(journal).ForEachRow([&](const ReportRow& row) { rows.push_back(row); });
  return rows;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::int64_t Scalar(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  // Read-only, so a missing journal gives -1 instead of being created.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    // Must come before sqlite3_close, which refuses to close a connection with an open statement;
    // on null it does nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

}  // namespace zelsms::batch::testing
