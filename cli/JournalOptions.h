// The options that name a journal, shared by batch, batch-track and batch-report: a file or a
// PostgreSQL database's URI, and the campaign and schema within such a database.
#pragma once

#include <string>

namespace CLI {
class App;
class Validator;
}

namespace zelsms::cli {

// A journal argument: an existing file, or a database's URI.
[[nodiscard]] CLI::Validator JournalCheck();
// --campaign and --pg-schema, for a journal in PostgreSQL.
void DatabaseOptions(CLI::App& command, std::string& campaign, std::string& schema, const std::string& what);

}  // namespace zelsms::cli
