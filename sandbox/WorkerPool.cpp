#include "WorkerPool.h"

namespace zelsms::sandbox {

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(task));
    // A task that no idle worker will take gets a worker of its own while the bound allows.
    if (_tasks.size() > _idle && _workers.size() < _maxWorkers) _workers.emplace_back([this] { Work(); });
  }
  _ready.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    workers.swap(_workers);
  }
  _ready.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_idle;
      _ready.wait(lock, [this] { return _stopping || !_tasks.empty(); });
      --_idle;
      if (_tasks.empty()) return;  // stopping, and nothing left to run
      task = std::move(_tasks.front());
      _tasks.pop_front();
    }
    task();
  }
}

}  // namespace zelsms::sandbox
