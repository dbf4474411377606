// libcurl's process-wide initialisation, done once however many threads ask at once.
#pragma once

namespace zelsms::detail {

// True when libcurl is ready for easy handles.
[[nodiscard]] bool EnsureCurlInitialised() noexcept;

}  // namespace zelsms::detail
