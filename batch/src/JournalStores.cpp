// Which store a journal's name picks: a database URI is a PostgreSQL campaign, anything else
// an SQLite file.
#include <unistd.h>

#include "Journal.h"
#include "JournalLock.h"
#include "JournalStore.h"
#include "PgJournal.h"
#include "zelsms/batch/Run.h"

namespace zelsms::batch {

bool IsDatabaseJournal(const std::string& journal) { return pg::IsDatabaseUri(journal); }

std::unique_ptr<JournalStore> OpenForRun(const JournalName& name) {
  if (pg::IsDatabaseUri(name.journal)) return std::make_unique<PgJournal>(name, PgJournal::Access::Run);
  auto lock = std::make_unique<JournalLock>(name.journal);
  return std::make_unique<Journal>(name.journal, Journal::Access::ReadWrite, std::move(lock));
}

std::unique_ptr<JournalStore> OpenForReport(const JournalName& name, bool& live) {
  if (pg::IsDatabaseUri(name.journal)) {
    auto journal = std::make_unique<PgJournal>(name, PgJournal::Access::Report);
    live = journal->Held();
    return journal;
  }
  live = JournalLock::Held(name.journal);
  return std::make_unique<Journal>(name.journal, live ? Journal::Access::ReadOnly : Journal::Access::Settled);
}

std::unique_ptr<JournalStore> OpenScratch() { return std::make_unique<Journal>(Journal::ScratchTag{}); }

// A campaign whose making is cut short is rolled back whole: it leaves nothing to remove.
bool JournalExists(const JournalName& name) {
  return pg::IsDatabaseUri(name.journal) || ::access(name.journal.c_str(), F_OK) == 0;
}

void RemoveJournal(const JournalName& name) {
  if (pg::IsDatabaseUri(name.journal)) return;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((name.journal + suffix).c_str());
}

}  // namespace zelsms::batch
