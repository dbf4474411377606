// Which store holds a queue, and the state names both spell.
#include "OutboxStore.h"

#include <algorithm>

#include "Pg.h"

namespace zelsms::batch {

// An empty name is refused here because SQLite would take it for a temporary database, gone when
// closed. pgSchema has no meaning for a file and is passed on only to PostgreSQL.
std::unique_ptr<OutboxStore> OpenOutboxStore(const std::string& queue, const std::string& pgSchema,
                                             std::shared_ptr<OutboxIdentity> identity) {
  if (queue.empty()) throw InputError("no queue: give a SQLite file or a postgresql:// URI");
  if (pg::IsDatabaseUri(queue)) return OpenPgOutbox(queue, pgSchema, std::move(identity));
  return OpenSqliteOutbox(queue, std::move(identity));
}

// Higher priority first, then lower id: priority 5 with id 9 goes before priority 0 with id 3. Ids
// are unique, so no two rows tie.
void InClaimOrder(std::vector<OutboxRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const OutboxRow& a, const OutboxRow& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.id < b.id;
  });
}

// These names are stored, and have to match the CHECK on the state column. The last return serves
// a value outside the enum.
const char* OutboxStateName(RowState state) {
  switch (state) {
    case RowState::Pending: return "pending";
    case RowState::Sending: return "sending";
    case RowState::Sent: return "sent";
    case RowState::Refused: return "refused";
    case RowState::Deferred: return "deferred";
    case RowState::Failed: return "failed";
    case RowState::Unknown: return "unknown";
    // The queue has no excluded state: a row every recipient of which is excluded is refused.
    case RowState::Excluded: return "refused";
  }
  return "unknown";
}

// Excluded is left out, since such rows are stored as refused.
std::vector<std::pair<RowState, std::size_t>> EmptyDepth() {
  std::vector<std::pair<RowState, std::size_t>> depth;
  for (RowState state : {RowState::Pending, RowState::Sending, RowState::Sent, RowState::Refused, RowState::Deferred,
                         RowState::Failed, RowState::Unknown}) {
    depth.emplace_back(state, 0);
  }
  return depth;
}

// A name that RowStateNamed does not know adds nothing.
void AddToDepth(std::vector<std::pair<RowState, std::size_t>>& depth, const std::string& name, std::size_t count) {
  const std::optional<RowState> state = RowStateNamed(name);
  for (auto& [each, n] : depth) {
    if (state && each == *state) n += count;
  }
}

}  // namespace zelsms::batch
