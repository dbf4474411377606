// The batch's progress on the console's standard error while it runs: on a terminal one line,
// redrawn a few times a second; otherwise a plain line every few seconds, for a log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <thread>

#include <zelsms/batch/Run.h>

#include "Console.h"

namespace zelsms::cli {

class Progress : public batch::Observer {
 public:
  explicit Progress(const Console& console);
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `total` rows to send in this run.
  void Started(std::size_t total) override;
  void Done(batch::RowState state) override;
  void Again(std::size_t rows, std::chrono::seconds wait) override;
  void RateInForce(double perSecond) override { _rateInForce = perSecond; }
  void Paused(int httpStatus, std::chrono::seconds asked, std::chrono::seconds wait) override;
  void RegisteredAnew() override;
  // Draws the last line and stops.
  void Finished() override;

 private:
  void Loop();
  void Draw(bool last);

  std::ostream& _err;
  std::size_t _total = 0;
  const bool _terminal;
  std::chrono::steady_clock::time_point _start;
  std::atomic<std::size_t> _counts[batch::kRowStates] = {};
  std::atomic<double> _rateInForce{0};  // 0: none
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _finished = false;
  std::thread _thread;
};

}  // namespace zelsms::cli
