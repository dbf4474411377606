// RequestHandle: what a caller keeps of one request of an AsyncClient, to cancel it and to
// read, once it completed, why it failed. Every member may be called from any thread.
#pragma once

#include <memory>

#include "zelsms/Export.h"
#include "zelsms/TransportFailure.h"

namespace zelsms {

namespace detail {
struct RequestState;  // shared by a handle and the client, defined in the library
struct HandleAccess;  // how the client binds a handle to its request
}

class ZELSMS_EXPORT RequestHandle {
 public:
  // A handle of no request, until an AsyncClient operation is given its address: that
  // operation then binds it to its request (dropping any request it held before). Copies
  // share the request.
  RequestHandle() noexcept;
  ~RequestHandle();
  RequestHandle(const RequestHandle& other) noexcept;
  RequestHandle& operator=(const RequestHandle& other) noexcept;
  RequestHandle(RequestHandle&& other) noexcept;
  RequestHandle& operator=(RequestHandle&& other) noexcept;

  // Asks for the request to end. One that has not left the queue is not sent, and one that
  // waits to be retried is not sent again; either completes as cancelled. One on the wire is stopped and completes as
  // cancelled too; it may have reached the gateway (MayHaveReachedGateway() says so). Does
  // nothing once the request completed, or for a handle of no request.
  void Cancel() const noexcept;

  // True once the request completed (its future is ready, or its callback is running).
  [[nodiscard]] bool Done() const noexcept;
  // True when it completed because it was cancelled (or the client was closed under it).
  [[nodiscard]] bool Cancelled() const noexcept;
  // Why it failed, once Done(): kind None for one that was answered. Before that, and for a
  // handle of no request, kind None with an empty reason. Never holds the password.
  [[nodiscard]] TransportFailure Failure() const;
  // True when the request left for the gateway and failed without a whole answer (cut off,
  // timed out, cancelled or closed on the wire): the gateway may have received it, so a send
  // is looked up (by its yourMessageIds) before it is sent again. False for one answered
  // (whatever its status), and for one that never left: queued, held back by a hook, refused
  // by the queue bound, over the GET length limit, or with no connection made.
  [[nodiscard]] bool MayHaveReachedGateway() const noexcept;

 private:
  friend struct detail::HandleAccess;
  std::shared_ptr<detail::RequestState> _state;
};

}  // namespace zelsms
