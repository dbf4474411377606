// Owner of one file descriptor (epoll, eventfd), closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace zelsms::detail {

class FileDescriptor {
 public:
  // Any negative number means "no descriptor", so the -1 of a failed system call can be passed
  // straight in.
  explicit FileDescriptor(int fd = -1) noexcept : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // The source is left at -1, so its destructor does not close the same number again.
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
      if (_fd >= 0) ::close(_fd);
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }

  [[nodiscard]] int Get() const noexcept { return _fd; }
  [[nodiscard]] bool Valid() const noexcept { return _fd >= 0; }

 private:
  int _fd;
};

}  // namespace zelsms::detail
