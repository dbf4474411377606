// The sandbox's connection workers: a pool that grows with the connections waiting for a
// worker, up to a bound, and shrinks again when they are gone. cpp-httplib's own pool has a
// fixed size, so a few dozen clients that connect and send nothing held every worker while a
// real request waited behind them; a pool that only grew kept a thousand threads after one
// burst of connections.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zelsms::sandbox {

struct WorkerLimits {
  std::size_t most = 1024;  // workers at once
  std::size_t kept = 4;     // workers that stay however long they are idle
  std::chrono::milliseconds idleExit{2000};  // how long any other worker waits for work
};

class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(WorkerLimits limits) : _limits(limits) {}
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> task) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

 private:
  void Work();
  // Called with the lock held by a worker that leaves: it hands itself over to be joined and
  // takes the one that left before it, which it joins once the lock is released.
  std::thread Leave();

  const WorkerLimits _limits;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<std::function<void()>> _tasks;
  std::unordered_map<std::thread::id, std::thread> _workers;
  std::thread _left;  // the last worker that left, not joined yet
  std::size_t _idle = 0;
  bool _stopping = false;
};

}  // namespace zelsms::sandbox
