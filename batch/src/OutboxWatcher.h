// Turns the queue's wake-up (NOTIFY on PostgreSQL, inotify on a SQLite file) into a bell: a
// StopSource that a waiting worker adds to its wait, rung and replaced each time the queue's
// descriptor becomes readable, from a thread of its own. Without a descriptor it rings
// nothing, and the workers' poll does the work.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "OutboxStore.h"
#include "zelsms/batch/Clock.h"

namespace zelsms::batch {

class OutboxWatcher {
 public:
  OutboxWatcher(OutboxStore& store, StopToken stop);
  ~OutboxWatcher();
  OutboxWatcher(const OutboxWatcher&) = delete;
  OutboxWatcher& operator=(const OutboxWatcher&) = delete;

  [[nodiscard]] std::shared_ptr<StopSource> Bell() {
    std::lock_guard lock(_mutex);
    return _bell;
  }

 private:
  void Run();
  [[nodiscard]] int SafeFd();

  OutboxStore& _store;
  StopToken _stop;
  StopSource _done;
  std::mutex _mutex;
  std::shared_ptr<StopSource> _bell;
  int _fd = -1;
  std::thread _thread;
};

}  // namespace zelsms::batch
