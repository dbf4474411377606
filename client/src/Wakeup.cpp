#include "Wakeup.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zelsms::detail {

Wakeup::Wakeup() : _fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!_fd.Valid()) throw std::runtime_error(std::string("no eventfd for the event thread: ") + std::strerror(errno));
}

void Wakeup::Notify() noexcept {
  if (_pending.exchange(true, std::memory_order_acq_rel)) return;  // already on its way
  const std::uint64_t one = 1;
  // Can only fail when the counter is full, and then the loop is woken anyway.
  (void)!::write(_fd.Get(), &one, sizeof one);
}

void Wakeup::NotifyCancel() noexcept {
  _cancels.store(true, std::memory_order_release);
  Notify();
}

bool Wakeup::Drain() noexcept {
  std::uint64_t count = 0;
  (void)!::read(_fd.Get(), &count, sizeof count);
  // Cleared after the read, so that a Notify racing with it writes again and is not lost.
  _pending.store(false, std::memory_order_release);
  return _cancels.exchange(false, std::memory_order_acq_rel);
}

}  // namespace zelsms::detail
