#include "Progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Duration.h"

namespace zelsms::cli {

// Only the process's standard error can be a terminal to redraw a line on.
Progress::Progress(const Console& console)
    : _err(console.err), _terminal(console.PrintsStandardError() && ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Finished(); }

void Progress::Started(std::size_t total) {
  // The total and the start time are set before the thread exists, because it reads both and
  // Started takes no lock.
  _total = total;
  _start = std::chrono::steady_clock::now();
  _thread = std::thread([this] { Loop(); });
}

void Progress::Done(batch::RowState state) { ++_counts[static_cast<std::size_t>(state)]; }

void Progress::Again(std::size_t rows, std::chrono::seconds wait) {
  // They are done again once sent: counted once, as their last outcome.
  _counts[static_cast<std::size_t>(batch::RowState::Deferred)] -= rows;
  char line[160];
  std::snprintf(line, sizeof line, "%szelsms: %zu %s deferred for a while; sending %s again in %lld s\n",
                _terminal ? "\r\x1b[K" : "", rows, rows == 1 ? "row" : "rows", rows == 1 ? "it" : "them",
                static_cast<long long>(wait.count()));
  WriteLine(_err, line);
}

void Progress::RegisteredAnew() {
  WriteLine(_err, std::string(_terminal ? "\r\x1b[K" : "") +
                      "zelsms: this sender's lease on the campaign lapsed (it could not renew it within half of "
                      "--lease): what it held went back to the campaign, and it goes on as a sender that joins "
                      "afresh\n");
}

void Progress::Paused(int httpStatus, std::chrono::seconds asked, std::chrono::seconds wait) {
  // A gateway that asks for longer is taken to be broken, not busy: the run does not sit
  // through it, and says so, since the gateway may well refuse the sends that follow.
  const std::string beyond = asked > wait ? ", longer than a run pauses:" : ":";
  const std::string line = std::string(_terminal ? "\r\x1b[K" : "") + "zelsms: the gateway asked to wait " +
                           ShownWait(asked) + " (HTTP " + std::to_string(httpStatus) + ", Retry-After)" + beyond +
                           " every worker pauses for " + ShownWait(wait) + '\n';
  WriteLine(_err, line);
}

// Does nothing before Started or on a second call, so the destructor may follow an explicit call.
void Progress::Finished() {
  {
    // Released before the join: Loop needs the mutex to wake and see `_finished`, so holding it
    // longer would deadlock.
    std::lock_guard lock(_mutex);
    if (_finished || !_thread.joinable()) return;
    _finished = true;
  }
  _wake.notify_one();
  _thread.join();
  // Drawn after the join, so that no line from the thread can follow the last one.
  Draw(true);
}

// wait_for gives the mutex up while it waits and returns false on a timeout, which draws; true,
// once `_finished` is set, ends the thread.
void Progress::Loop() {
  const auto every = _terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
  std::unique_lock lock(_mutex);
  while (!_wake.wait_for(lock, every, [&] { return _finished; })) Draw(false);
}

void Progress::Draw(bool last) {
  const auto count = [&](batch::RowState s) { return _counts[static_cast<std::size_t>(s)].load(); };
  const std::size_t done = count(batch::RowState::Sent) + count(batch::RowState::Refused) + count(batch::RowState::Failed) +
                           count(batch::RowState::Unknown) + count(batch::RowState::Deferred);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string left = "-";
  if (rate > 0 && done < _total) left = std::to_string(static_cast<long long>(static_cast<double>(_total - done) / rate)) + " s";
  if (last) left = done == _total ? "0 s" : "-";  // stopped with rows left: no time to tell
  // One write per line, so that lines from elsewhere on standard error are not cut into.
  char inForce[48] = "";
  if (const double cap = _rateInForce.load(); cap > 0) std::snprintf(inForce, sizeof inForce, " (rate %.1f/s)", cap);
  char line[320];
  std::snprintf(line, sizeof line, "%s%zu/%zu rows, sent %zu, refused %zu, failed %zu, unknown %zu, deferred %zu, %.0f/s%s, left %s%s",
                _terminal ? "\r\x1b[Kzelsms: " : "zelsms: ", done, _total, count(batch::RowState::Sent),
                count(batch::RowState::Refused), count(batch::RowState::Failed), count(batch::RowState::Unknown),
                count(batch::RowState::Deferred), rate, inForce, left.c_str(),
                _terminal && !last ? "" : "\n");
  WriteLine(_err, line);
}

}  // namespace zelsms::cli
