// Implementation detail of ZelSmsClass, not for use on its own: where a client keeps its
// libcurl handle (and with it the connection) between operations when it reuses connections.
#pragma once

#include <memory>

namespace zelsms::detail {

class KeptConnection;  // the handle with everything it points at, defined in the library

// A copy starts without a handle: two clients never share one, since they may be on two
// threads.
class KeptConnectionSlot {
 public:
  KeptConnectionSlot() noexcept;
  ~KeptConnectionSlot();
  KeptConnectionSlot(const KeptConnectionSlot&) noexcept;
  KeptConnectionSlot& operator=(const KeptConnectionSlot&) noexcept;
  KeptConnectionSlot(KeptConnectionSlot&&) noexcept;
  KeptConnectionSlot& operator=(KeptConnectionSlot&&) noexcept;

  // The kept handle, made on first use; nullptr when none could be made.
  [[nodiscard]] KeptConnection* Get() noexcept;
  void Reset() noexcept;

 private:
  std::unique_ptr<KeptConnection> _connection;
};

}  // namespace zelsms::detail
