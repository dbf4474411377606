// A batch run: sends every row of a checked file that its journal does not already account
// for, exactly as far as the journal can prove, and resumes where an earlier run stopped.
// The caller says when to stop (a StopToken, not a signal), hears of progress through an
// Observer, and chooses the Sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "zelsms/batch/RowState.h"
#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

struct Plan {
  std::string file;     // the CSV file
  std::string sha256;   // its checksum, from Check()
  std::string journal;  // the journal's path (DefaultJournalPath, or the user's)
  std::string sender;   // for rows without one
  bool ptp = false;     // recorded, so that a resume sends as the first run did
  std::size_t parallel = 4;
  double rate = 0;  // sends a second over all workers; 0: no limit
  bool resendUnknown = false;
  bool withoutJournal = false;  // benchmarks only: records nothing
};

// Set from anywhere, a signal handler included; a run stops between rows once it is.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(const std::atomic<bool>& flag) : _flag(&flag) {}
  [[nodiscard]] bool Requested() const { return _flag != nullptr && _flag->load(); }

 private:
  const std::atomic<bool>* _flag = nullptr;
};

// Called from the run's threads: Started once, Done from the workers, Finished once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Started(std::size_t toSend) = 0;
  virtual void Done(RowState state) = 0;
  virtual void Finished() = 0;
};

// The journal's counts once the run has ended (with Plan::withoutJournal, this run's own).
// Raises InputError for a journal that belongs to another file or other options, or that
// another run holds; StorageError when the journal cannot be opened or written.
[[nodiscard]] Counts Run(const Plan& plan, Sender& sender, StopToken stop, Observer& observer);

// FILE.journal.
[[nodiscard]] std::string DefaultJournalPath(const std::string& file);

}  // namespace zelsms::batch
