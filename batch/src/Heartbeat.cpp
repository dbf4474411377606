#include "Heartbeat.h"

#include "zelsms/batch/Errors.h"

namespace zelsms::batch {

Heartbeat::Heartbeat(std::unique_ptr<SenderLease> lease, std::chrono::seconds length, Clock& clock)
    : _lease(std::move(lease)), _length(length), _clock(clock), _renewed(clock.Now().time_since_epoch().count()) {
  ClockThread running(_clock);
  _thread = std::thread([this, running = std::move(running)] { Loop(); });
}

Heartbeat::~Heartbeat() {
  try {
    Stop();
  } catch (const StorageError&) {
    // Unwinding, or the store is gone: the lease lapses by itself, and any other sender
    // frees the rows.
  }
}

void Heartbeat::Beat() {
  std::lock_guard lock(_mutex);
  if (_stopped || _lapsed) return;
  if (!_lease->Renew()) {
    _lapsed = true;
    return;
  }
  _renewed = _clock.Now().time_since_epoch().count();
  _lease->SettleLapsed();
}

void Heartbeat::Loop() {
  const StopToken stop(_stop);
  while (!_lapsed && _clock.WaitFor(_length / 3, stop)) {
    try {
      Beat();
    } catch (const StorageError&) {
      // Tried again at the next beat; meanwhile Alive() counts the time since the last
      // renewal, and turns false at half the lease.
    }
  }
}

bool Heartbeat::Alive() {
  if (_lapsed) return false;
  const Clock::TimePoint renewed{Clock::Duration(_renewed.load())};
  return _clock.Now() - renewed < _length / 2;
}

void Heartbeat::Stop() {
  if (_thread.joinable()) {
    _stop.RequestStop();
    const ClockIdle joining(_clock);
    _thread.join();
  }
  std::lock_guard lock(_mutex);
  if (_stopped) return;
  _stopped = true;
  _lease->Stop();
}

}  // namespace zelsms::batch
