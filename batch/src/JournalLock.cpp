/*
 * Keeps two runs off one journal through an exclusive flock on a file beside it, held for the
 * object's lifetime.
 */
#include "JournalLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {
namespace {

std::string LockPath(const std::string& journal) { return journal + ".lock"; }

}  // namespace

JournalLock::JournalLock(const std::string& journal)
    : _fd(::open(LockPath(journal).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (_fd < 0) {
    throw StorageError(StorageError::When::Opening, LockPath(journal),
                       std::string("cannot be made (") + std::strerror(errno) + ")");
  }
  // A throwing constructor runs no destructor, so the descriptor is closed here.
  if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(_fd);
    throw InputError("the journal " + journal + " is in use by another zelsms batch");
  }
}

// Closing releases the lock; the file stays, as unlinking it could let two runs lock different
// files.
JournalLock::~JournalLock() { ::close(_fd); }

bool JournalLock::Held(const std::string& journal) {
  const int fd = ::open(LockPath(journal).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // no lock file: no run since locks had files of their own
  // Shared, so that two probes at once do not take each other for a run.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace zelsms::batch
