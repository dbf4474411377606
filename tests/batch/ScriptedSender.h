// A sender a test controls: each call is answered by the test's script (an answer, a
// transport failure, a delay, or a crash of the whole process), and every call is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelsms/batch/Clock.h>
#include <zelsms/batch/Run.h>
#include <zelsms/batch/Sender.h>

namespace zelsms::batch::testing {

// A send the gateway took, with one gateway id for each of `recipients`.
std::string Accepted(std::size_t recipients = 1);
// A transport failure of `kind` (with `httpStatus` for HttpStatus), and no answer.
Exchange Failure(TransportFailureKind kind, int httpStatus = 0, std::optional<std::chrono::seconds> retryAfter = {});
inline Exchange Answer(std::string text) { return {std::move(text), {}, {}}; }

struct Call {
  std::size_t row;
  std::string ids;
  std::size_t worker;
  std::chrono::steady_clock::time_point at;
};

class ScriptedSender : public Sender {
 public:
  // `attempt` counts this row's calls from 0.
  using Script = std::function<Exchange(const Row& row, int attempt)>;
  // Each call's time is `clock`'s (the real one when none is given).
  explicit ScriptedSender(Script script, Clock* clock = nullptr) : _script(std::move(script)), _clock(clock) {}

  Exchange Send(const Row& row, const std::string& yourMessageIds, std::size_t worker) override;
  [[nodiscard]] std::vector<Call> Calls() const;

 private:
  Script _script;
  Clock* _clock;
  mutable std::mutex _mutex;
  std::vector<Call> _calls;
};

// Counts what the run reports.
class CountingObserver : public Observer {
 public:
  void Started(std::size_t toSend) override { started = toSend; }
  void Done(RowState state) override {
    std::lock_guard lock(_mutex);
    ++done[static_cast<std::size_t>(state)];
  }
  // Rows deferred for a while go again: they are counted once, as their last outcome.
  void Again(std::size_t rows, std::chrono::seconds) override {
    std::lock_guard lock(_mutex);
    done[static_cast<std::size_t>(RowState::Deferred)] -= rows;
  }
  void RateInForce(double perSecond) override {
    std::lock_guard lock(_mutex);
    rates.push_back(perSecond);
  }
  void Paused(int httpStatus, std::chrono::seconds asked, std::chrono::seconds wait) override {
    std::lock_guard lock(_mutex);
    pauses.push_back({httpStatus, asked, wait});
  }
  void RegisteredAnew() override { ++registeredAnew; }
  void Finished() override { ++finished; }
  struct Pause {
    int httpStatus;
    std::chrono::seconds asked, wait;
  };
  std::vector<Pause> pauses;  // each pause the gateway asked for, as told
  std::vector<double> rates;  // each rate in force, as it changed
  std::size_t started = 0;
  std::size_t done[kRowStates] = {};
  int finished = 0;
  std::atomic<int> registeredAnew{0};

 private:
  std::mutex _mutex;
};

}  // namespace zelsms::batch::testing
