#include "OutboxWatcher.h"

#include <poll.h>

#include <exception>

namespace zelsms::batch {

OutboxWatcher::OutboxWatcher(OutboxStore& store, StopToken stop)
    : _store(store), _stop(stop), _bell(std::make_shared<StopSource>()) {
  _fd = _store.WakeFd();
  if (_fd >= 0) _thread = std::thread([this] { Run(); });
}

OutboxWatcher::~OutboxWatcher() {
  _done.RequestStop();
  if (_thread.joinable()) _thread.join();
}

void OutboxWatcher::Run() {
  while (!_stop.Requested() && !_done.Requested()) {
    pollfd fds[2 + StopToken::kSources] = {{_fd, POLLIN, 0}, {_done.WakeFd(), POLLIN, 0}};
    nfds_t count = 2;
    for (int k = 0; k < StopToken::kSources; ++k) {
      if (_stop.WakeFd(k) >= 0) fds[count++] = {_stop.WakeFd(k), POLLIN, 0};
    }
    // A second at most, so that a descriptor that changed (a listening connection made
    // again) is taken up.
    if (::poll(fds, count, 1000) <= 0) {
      _fd = SafeFd();
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    try {
      _store.Drain();
    } catch (const std::exception&) {
      // The poll covers what a lost listener misses; it is made again below.
    }
    {
      std::lock_guard lock(_mutex);
      _bell->RequestStop();
      _bell = std::make_shared<StopSource>();
    }
    _fd = SafeFd();
  }
}

int OutboxWatcher::SafeFd() {
  try {
    return _store.WakeFd();
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace zelsms::batch
