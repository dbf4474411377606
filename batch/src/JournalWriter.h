// Writes the journal from one thread with group commits: the workers' changes that arrive
// while a commit is being synced go into the next one, so that with several workers each
// sync carries several rows. A row is marked sending, on disk, before its request leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "JournalStore.h"
#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

class JournalWriter {
 public:
  // With no journal (a benchmark's run without one) every call returns at once. Its thread
  // is one of the run's on `clock`, idle while nothing is queued.
  JournalWriter(JournalStore* journal, Clock& clock);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Marking a row sending is two steps, so that a worker can have its next row marked while
  // its current request is in flight: the mark is queued now, and Await(ticket) returns once
  // it is on disk. Await raises StorageError when the journal cannot be written: the request
  // must not leave.
  using Ticket = std::uint64_t;
  [[nodiscard]] Ticket MarkSendingSoon(std::size_t row);
  void Await(Ticket ticket);
  // Await for a mark: false when the journal refused it (a campaign many senders share: this
  // sender's claim or lease is gone, or the campaign holds every sender). The row is as it
  // was, and its request must not leave.
  [[nodiscard]] bool AwaitMark(Ticket ticket, std::size_t row);
  // Whether a refused mark was refused because the campaign holds its senders.
  [[nodiscard]] bool CampaignHeld() const { return _campaignHeld.load(); }
  void Record(std::size_t row, const RowOutcome& outcome);
  // Takes back a mark that is on disk (its ticket awaited) when its request is not to leave
  // yet: the row is `back` again, as it was, once Await(ticket) returns.
  [[nodiscard]] Ticket Unmark(std::size_t row, RowState back);
  // An event of the run's pace, stamped now and written with the next commit.
  void Event(JournalEvent::Kind kind, double value, int httpStatus = 0);
  // How long a commit takes, lately (a moving average, in microseconds; 0 before the first).
  [[nodiscard]] double CommitMicros() const { return _commitMicros.load(); }

  // Commits what is queued and stops the thread; raises the writer's error, if it had one.
  void Close();

 private:
  struct Change {
    std::size_t row;
    std::optional<RowOutcome> outcome;  // empty: the row is being sent, or with `back`, put back
    std::optional<RowState> back;
    std::optional<JournalEvent> event;  // set: no row, this event
  };

  void Loop();
  void Stop();
  std::uint64_t Queue(Change change);
  void WaitFor(std::uint64_t sequence);

  // Wakes the thread, counting it as running again at once (under _mutex): a worker that
  // queues a change and then waits on the clock must not let time move before it is written.
  void Wake();

  JournalStore* const _journal;
  Clock& _clock;
  std::mutex _mutex;
  bool _idle = false;  // the thread waits for changes, and the clock counts it idle
  std::condition_variable _wake;
  std::condition_variable _committed;
  std::vector<Change> _queue;
  std::uint64_t _queuedSequence = 0;
  std::uint64_t _committedSequence = 0;
  bool _closing = false;
  std::exception_ptr _error;
  std::atomic<double> _commitMicros{0};
  std::unordered_set<std::size_t> _refused;  // rows whose marks were refused, till awaited
  std::atomic<bool> _campaignHeld{false};
  std::thread _thread;
};

}  // namespace zelsms::batch
