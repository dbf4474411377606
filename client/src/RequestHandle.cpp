/*
 * Gives callers a view of a request through state shared by all copies of a handle; a handle bound
 * to no request answers false or an empty failure, and results are read only once `done` is set.
 */
#include "zelsms/RequestHandle.h"

#include "RequestState.h"

namespace zelsms {

RequestHandle::RequestHandle() noexcept = default;
RequestHandle::~RequestHandle() = default;
RequestHandle::RequestHandle(const RequestHandle&) noexcept = default;
RequestHandle& RequestHandle::operator=(const RequestHandle&) noexcept = default;
RequestHandle::RequestHandle(RequestHandle&&) noexcept = default;
RequestHandle& RequestHandle::operator=(RequestHandle&&) noexcept = default;

void RequestHandle::Cancel() const noexcept {
  if (!_state || _state->done.load(std::memory_order_acquire)) return;
  // Set before the wake-up, so that the loop finds the flag when it looks. If the client is gone,
  // lock() yields null and nobody is woken.
  _state->cancelAsked.store(true, std::memory_order_release);
  if (auto loop = _state->loop.lock()) loop->NotifyCancel();
}

bool RequestHandle::Done() const noexcept { return _state && _state->done.load(std::memory_order_acquire); }

bool RequestHandle::Cancelled() const noexcept {
  if (!Done()) return false;
  std::lock_guard lock(_state->mutex);
  return _state->cancelled;
}

TransportFailure RequestHandle::Failure() const {
  if (!Done()) return {};
  std::lock_guard lock(_state->mutex);
  return _state->failure;
}

bool RequestHandle::MayHaveReachedGateway() const noexcept {
  // False here can also mean "not finished yet"; check Done() before relying on it.
  if (!Done()) return false;
  std::lock_guard lock(_state->mutex);
  return _state->reached;
}

}  // namespace zelsms
