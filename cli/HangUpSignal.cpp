/*
 * Turns SIGHUP into a stop request through one atomic pointer: the constructor sets it before
 * installing the handler, Rearm moves it to a new source, and the destructor clears it only after
 * the old action is back.
 */
#include "HangUpSignal.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zelsms::cli {
namespace {

std::atomic<batch::StopSource*> gHangUp{nullptr};
static_assert(std::atomic<batch::StopSource*>::is_always_lock_free, "read in a signal handler");

extern "C" void OnHangUp(int) {
  if (batch::StopSource* source = gHangUp.load()) source->RequestStop();
}

}  // namespace

HangUpSignal::HangUpSignal() {
  if (gHangUp.load() != nullptr) throw std::logic_error("one HangUpSignal at a time");
  _sources.emplace_back();
  gHangUp = &_sources.back();
  struct sigaction action {};
  action.sa_handler = OnHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &action, &_old) != 0) {
    // Copied at once, before a later call can change errno.
    const int error = errno;
    gHangUp = nullptr;
    throw std::system_error(error, std::generic_category(), "taking SIGHUP");
  }
}

HangUpSignal::~HangUpSignal() {
  (void)sigaction(SIGHUP, &_old, nullptr);
  gHangUp = nullptr;
}

void HangUpSignal::Rearm() {
  // A deque's emplace_back leaves its other elements where they are, so a pointer the handler has
  // just loaded stays valid.
  _sources.emplace_back();
  gHangUp = &_sources.back();
}

}  // namespace zelsms::cli
