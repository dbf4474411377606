// The batch's progress on standard error while it runs: on a terminal one line, redrawn a
// few times a second; otherwise a plain line every few seconds, for a log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "Journal.h"

namespace zelsms::cli {

class Progress {
 public:
  // `total` rows to send in this run.
  explicit Progress(std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Done(RowState state);
  [[nodiscard]] std::size_t Count(RowState state) const { return _counts[static_cast<std::size_t>(state)]; }
  // Draws the last line and stops.
  void Finish();

 private:
  void Loop();
  void Draw(bool last);

  const std::size_t _total;
  const bool _terminal;
  const std::chrono::steady_clock::time_point _start;
  std::atomic<std::size_t> _counts[kRowStates] = {};
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _finished = false;
  std::thread _thread;
};

}  // namespace zelsms::cli
