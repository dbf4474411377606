/*
 * Sorts journal arguments by form: a database URI passes without a file test, anything else must
 * exist as a file.
 */
#include "JournalOptions.h"

#include <CLI/CLI.hpp>

#include <zelsms/batch/Run.h>

namespace zelsms::cli {

CLI::Validator JournalCheck() {
  return CLI::Validator(
      [](std::string& value) {
        return batch::IsDatabaseJournal(value) ? std::string() : CLI::ExistingFile(value);
      },
      "FILE or URI");
}

// Parsing writes into the caller's strings, so both must outlive it; `schema` must already hold
// its default, which is captured here.
void DatabaseOptions(CLI::App& command, std::string& campaign, std::string& schema, const std::string& what) {
  command.add_option("--campaign", campaign, what);
  command.add_option("--pg-schema", schema, "the schema of a PostgreSQL journal")->capture_default_str();
}

}  // namespace zelsms::cli
