// How other threads wake a client's event thread: an eventfd that the loop watches beside its
// sockets. Written at most once until the loop drains it, so that a burst of new requests
// costs one system call, not one each. Shared with the requests' handles, which may outlive
// the client: the descriptor then stays open until the last of them goes.
#pragma once

#include <atomic>

#include "FileDescriptor.h"

namespace zelsms::detail {

class Wakeup {
 public:
  Wakeup();  // throws std::runtime_error when no eventfd can be made

  [[nodiscard]] int Fd() const noexcept { return _fd.Get(); }
  // Any thread: the loop runs its turn soon.
  void Notify() noexcept;
  // Any thread: a handle asked for its request to be cancelled.
  void NotifyCancel() noexcept;
  // The event thread: clears the wake-up; true when a cancellation was asked since last time.
  [[nodiscard]] bool Drain() noexcept;

 private:
  FileDescriptor _fd;
  std::atomic<bool> _pending{false};
  std::atomic<bool> _cancels{false};
};

}  // namespace zelsms::detail
