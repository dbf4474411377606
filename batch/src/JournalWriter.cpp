/*
 * Turns calls from many threads into numbered changes on one queue, which a single thread writes
 * to the journal a batch at a time. Queue hands back a change's sequence number as its ticket, and
 * WaitFor blocks until the committed sequence reaches it. The queue, both sequences, the error and
 * the refused rows are shared under one mutex, released while the journal is written. A failed
 * write ends the thread, and the kept error is raised to later callers.
 */
#include "JournalWriter.h"

#include <chrono>

#include <zelsms/DateTime.h>
#include <zelsms/IsoDateTime.h>


namespace zelsms::batch {

JournalWriter::JournalWriter(JournalStore* journal, Clock& clock) : _journal(journal), _clock(clock) {
  if (!_journal) return;
  ClockThread running(_clock);
  _thread = std::thread([this, running = std::move(running)] { Loop(); });
}

void JournalWriter::Wake() {
  // Cleared here, not by the woken thread, so that a second change queued before it runs does not
  // end the same idle spell twice.
  if (_idle) {
    _idle = false;
    _clock.EndIdle();
  }
  _wake.notify_one();
}

// A batch that ends normally calls Close() and hears of a write error there; one that is
// unwinding already carries its own error.
JournalWriter::~JournalWriter() { Stop(); }

void JournalWriter::Stop() {
  if (!_thread.joinable()) return;
  {
    std::lock_guard lock(_mutex);
    _closing = true;
    Wake();
  }
  _thread.join();
}

void JournalWriter::Close() {
  Stop();
  // Read without the mutex: Stop has joined the thread that sets it.
  if (_error) std::rethrow_exception(_error);
}

std::uint64_t JournalWriter::Queue(Change change) {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(_mutex);
    if (_error) std::rethrow_exception(_error);
    _queue.push_back(std::move(change));
    sequence = ++_queuedSequence;
    Wake();
  }
  return sequence;
}

void JournalWriter::WaitFor(std::uint64_t sequence) {
  std::unique_lock lock(_mutex);
  _committed.wait(lock, [&] { return _committedSequence >= sequence || _error; });
  // A change committed before the failure still counts as written; only later ones raise the
  // error.
  if (_committedSequence < sequence) std::rethrow_exception(_error);
}

JournalWriter::Ticket JournalWriter::MarkSendingSoon(std::size_t row) {
  return _journal ? Queue({row, std::nullopt, std::nullopt, std::nullopt}) : 0;
}

void JournalWriter::Await(Ticket ticket) {
  if (_journal) WaitFor(ticket);
}

bool JournalWriter::AwaitMark(Ticket ticket, std::size_t row) {
  if (!_journal) return true;
  WaitFor(ticket);
  std::lock_guard lock(_mutex);
  // Erasing also forgets the refusal, so that a later mark of the same row starts afresh.
  return _refused.erase(row) == 0;
}

void JournalWriter::Record(std::size_t row, const RowOutcome& outcome) {
  if (!_journal) return;
  Queue({row, outcome, std::nullopt, std::nullopt});
}

JournalWriter::Ticket JournalWriter::Unmark(std::size_t row, RowState back) {
  return _journal ? Queue({row, std::nullopt, back, std::nullopt}) : 0;
}

void JournalWriter::Event(JournalEvent::Kind kind, double value, int httpStatus) {
  if (!_journal) return;
  Queue({0, std::nullopt, std::nullopt, JournalEvent{kind, IsoDateTime(_clock.Today()), value, httpStatus}});
}

void JournalWriter::Loop() {
  std::unique_lock lock(_mutex);
  while (true) {
    if (_queue.empty() && !_closing) {
      _idle = true;
      _clock.BeginIdle();
      _wake.wait(lock, [&] { return !_queue.empty() || _closing; });
    }
    // Reached with an empty queue only when closing: what was queued before Stop is written first.
    if (_queue.empty()) return;
    std::vector<Change> changes;
    changes.swap(_queue);
    // Read under the same lock as the swap, so it is the number of the batch's last change: with 4
    // to 6 taken, last is 6, and a 7 queued meanwhile waits for the next commit.
    const std::uint64_t last = _queuedSequence;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    try {
      const std::string now = IsoDateTime(_clock.Today());
      const std::unique_ptr<JournalStore::Unit> unit = _journal->Begin();
      for (const Change& change : changes) {
        if (change.event) {
          _journal->RecordEvent(*change.event);
        } else if (change.outcome) {
          _journal->Record(change.row, *change.outcome, now);
        } else if (change.back) {
          _journal->Unmark(change.row, *change.back, now);
        } else {
          _journal->MarkSending(change.row, now);
        }
      }
      unit->Commit();
      JournalStore::Refusals refusals = _journal->TakeRefusals();
      if (refusals.campaignHeld) _campaignHeld = true;
      // Stored before the committed sequence moves on, or AwaitMark could wake and miss its row's
      // refusal.
      if (!refusals.rows.empty()) {
        std::lock_guard refusedLock(_mutex);
        _refused.insert(refusals.rows.begin(), refusals.rows.end());
      }
    } catch (...) {
      lock.lock();
      _error = std::current_exception();
      _committed.notify_all();
      return;
    }
    const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    const double before = _commitMicros.load();
    // The first commit sets the average, and each later one weighs an eighth: 800 followed by 1600
    // gives 900.
    _commitMicros = before == 0 ? micros : (7 * before + micros) / 8;
    lock.lock();
    _committedSequence = last;
    _committed.notify_all();
  }
}

}  // namespace zelsms::batch
