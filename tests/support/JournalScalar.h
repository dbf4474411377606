// One value read from a journal (or any SQLite file) from outside the program that writes
// it, as a person with the sqlite3 shell would: for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace zelsms::testing {

// The first column of the first row `sql` gives on the file at `path`, opened read-only;
// -1 when the file cannot be opened or the statement gives no row. Waits a while for a writer
// that holds the file.
[[nodiscard]] std::int64_t Scalar(const std::string& path, const char* sql);

}  // namespace zelsms::testing
