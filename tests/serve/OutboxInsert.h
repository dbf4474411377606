// An application's inserts into the outbox, in a transaction of their own, as a program in
// any language makes them: into the SQLite file or the PostgreSQL database that the service
// drains. A second insert of a key is refused by the database, which is told from any other
// failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RowMix.h"

namespace zelsms::testing {

enum class Inserted { Committed, Duplicate, RolledBack };

class OutboxInsert {
 public:
  virtual ~OutboxInsert() = default;
  // Inserts `rows` (their key, recipients and message) in one transaction and commits it, or
  // rolls it back when `commit` is false; Duplicate when the database refused a key it holds
  // already (nothing of the transaction stays). Raises std::runtime_error for any other failure.
  [[nodiscard]] virtual Inserted Insert(const std::vector<Attempt>& rows, bool commit) = 0;
};

// `queue` is a postgresql:// URI (no password in it) or the path of a SQLite file whose
// outbox is made already. On PostgreSQL `enqueue` inserts through the queue's own function,
// zelsms_enqueue(recipients, message, app_key), instead of a plain INSERT.
[[nodiscard]] std::unique_ptr<OutboxInsert> OpenOutbox(const std::string& queue, bool enqueue = false);

}  // namespace zelsms::testing
