// Reading a certificate or key file for https. Only a regular file of at most kMaxPemFile
// bytes is read, and it is opened without blocking: a FIFO or a device named by mistake
// would otherwise hang the start (a FIFO with no writer) or fill the memory (/dev/zero).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zelsms::sandbox {

// A certificate chain of a dozen certificates is a few tens of kilobytes.
inline constexpr std::size_t kMaxPemFile = 1024 * 1024;

// The file's bytes, or nothing with the reason in `error` (e.g. "not a regular file").
[[nodiscard]] std::optional<std::string> ReadPemFile(const std::string& path, std::string& error);

}  // namespace zelsms::sandbox
