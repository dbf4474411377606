// The sandbox's connection workers: a pool that grows with the connections waiting for a
// worker, up to a bound. cpp-httplib's own pool has a fixed size, so a few dozen clients that
// connect and send nothing held every worker while a real request waited behind them.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelsms::sandbox {

class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t maxWorkers) : _maxWorkers(maxWorkers) {}
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> task) override;
  // Runs what is queued, then joins every worker.
  void shutdown() override;

 private:
  void Work();

  const std::size_t _maxWorkers;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<std::function<void()>> _tasks;
  std::vector<std::thread> _workers;
  std::size_t _idle = 0;
  bool _stopping = false;
};

}  // namespace zelsms::sandbox
