// One run at a time per journal: a second run on the same journal would send rows twice.
// The lock is a file of its own beside the journal (JOURNAL.lock), held with flock(), so
// that no descriptor on the SQLite file itself is ever opened or closed by us (closing any
// descriptor on a file drops its POSIX locks, SQLite's among them).
#pragma once

#include <string>

namespace zelsms::batch {

class JournalLock {
 public:
  // Raises InputError when another run holds it, StorageError when it cannot be made.
  explicit JournalLock(const std::string& journal);
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  // Whether a live run holds the lock of `journal`; never creates the lock file (it may be
  // on a read-only mount).
  [[nodiscard]] static bool Held(const std::string& journal);

 private:
  int _fd;
};

}  // namespace zelsms::batch
