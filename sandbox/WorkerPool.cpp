#include "WorkerPool.h"

#include <vector>

namespace zelsms::sandbox {

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(task));
    // A task that no idle worker will take gets a worker of its own while the bound allows.
    // The worker is entered under the lock it needs first, so it always finds itself.
    if (_tasks.size() > _idle && _workers.size() < _limits.most) {
      std::thread worker([this] { Work(); });
      const std::thread::id id = worker.get_id();
      _workers.emplace(id, std::move(worker));
    }
  }
  _ready.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    for (auto& [id, worker] : _workers) workers.push_back(std::move(worker));
    _workers.clear();
    if (_left.joinable()) workers.push_back(std::move(_left));
  }
  _ready.notify_all();
  for (std::thread& worker : workers) worker.join();
}

std::thread WorkerPool::Leave() {
  std::thread previous = std::move(_left);
  const auto self = _workers.find(std::this_thread::get_id());
  if (self != _workers.end()) {  // not there once shutdown() took it to join
    _left = std::move(self->second);
    _workers.erase(self);
  }
  return previous;
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    std::thread previous;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_idle;
      const bool woken = _ready.wait_for(lock, _limits.idleExit, [this] { return _stopping || !_tasks.empty(); });
      --_idle;
      const bool surplus = !woken && _workers.size() > _limits.kept;
      if (_tasks.empty() && (_stopping || surplus)) {
        if (!_stopping) previous = Leave();
      } else if (!_tasks.empty()) {
        task = std::move(_tasks.front());
        _tasks.pop_front();
      } else {
        continue;  // a kept worker whose wait ran out: it waits again
      }
    }
    if (!task) {
      if (previous.joinable()) previous.join();
      return;
    }
    task();
  }
}

}  // namespace zelsms::sandbox
