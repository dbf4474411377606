// A queue between the thread that reads the batch file and the workers that send: bounded,
// so that a long file is never held in memory, and closable, so that workers end once it is
// drained or the batch is stopped.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

template <typename T>
class BoundedQueue {
 public:
  // The thread that pushes is idle on `clock` while it waits for room, and so is one that
  // pops while it waits for an item (the pusher may be waiting on the clock itself: one of
  // many senders waits a while for rows the others hold).
  BoundedQueue(std::size_t capacity, Clock& clock) : _capacity(capacity), _clock(clock) {}

  // Waits for room; returns false when the queue was closed meanwhile.
  bool Push(T item) {
    std::unique_lock lock(_mutex);
    if (_items.size() >= _capacity && !_closed) {
      _pusherIdle = true;
      _clock.BeginIdle();
      _room.wait(lock, [&] { return _items.size() < _capacity || _closed; });
    }
    if (_closed) return false;
    _items.push_back(std::move(item));
    WakePoppers();
    return true;
  }

  // The next item, or nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(_mutex);
    while (_items.empty() && !_closed) {
      bool idle = true;  // until whoever wakes it counts it as running again
      _idlePoppers.push_back(&idle);
      _clock.BeginIdle();
      _ready.wait(lock);
      if (idle) {  // woken by itself
        _idlePoppers.erase(std::find(_idlePoppers.begin(), _idlePoppers.end(), &idle));
        _clock.EndIdle();
      }
    }
    if (_items.empty()) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    WakePusher();
    return item;
  }

  // The next item if there is one now; nothing else, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    WakePusher();
    return item;
  }

  // No more items; with `drop`, those not taken yet are dropped too.
  void Close(bool drop) {
    std::lock_guard lock(_mutex);
    _closed = true;
    if (drop) _items.clear();
    WakePoppers();
    WakePusher();
  }

 private:
  // Counts the pusher as running again before it wakes, as the writer does (JournalWriter).
  void WakePusher() {
    if (_pusherIdle) {
      _pusherIdle = false;
      _clock.EndIdle();
    }
    _room.notify_all();
  }

  // Every popper waiting is counted as running before it wakes; those that find no item
  // count themselves idle again.
  void WakePoppers() {
    for (bool* idle : _idlePoppers) {
      *idle = false;
      _clock.EndIdle();
    }
    _idlePoppers.clear();
    _ready.notify_all();
  }

  const std::size_t _capacity;
  Clock& _clock;
  bool _pusherIdle = false;
  std::vector<bool*> _idlePoppers;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _room;
  std::deque<T> _items;
  bool _closed = false;
};

}  // namespace zelsms::batch
