// What a request of the non-blocking client shares with the caller's RequestHandle: whether
// it was cancelled, and how it ended. Written by the event thread, read from any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "Wakeup.h"
#include "zelsms/RequestHandle.h"
#include "zelsms/TransportFailure.h"

namespace zelsms::detail {

struct RequestState {
  explicit RequestState(std::weak_ptr<Wakeup> wakeup) : loop(std::move(wakeup)) {}

  // Records how the request ended; called once, before its completion runs.
  void Finish(TransportFailure how, bool mayHaveReached, bool cancelledNow) {
    std::lock_guard lock(mutex);
    failure = std::move(how);
    reached = mayHaveReached;
    cancelled = cancelledNow;
    done.store(true, std::memory_order_release);
  }

  std::atomic<bool> cancelAsked{false};
  std::atomic<bool> done{false};
  std::weak_ptr<Wakeup> loop;  // gone with the client
  std::mutex mutex;
  TransportFailure failure;
  bool reached = false;
  bool cancelled = false;
};

// Lets the client bind a caller's handle to a request.
struct HandleAccess {
  static void Bind(RequestHandle& handle, std::shared_ptr<RequestState> state) noexcept {
    handle._state = std::move(state);
  }
};

}  // namespace zelsms::detail
