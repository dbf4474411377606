#include "StoppablePoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "Failure.h"
#include "Session.h"
#include "StopSignals.h"

namespace zelsms::cli {
namespace {

// What the callback leaves for the waiting thread; shared, so that a callback that runs after
// a stop (the request cancelled, or closed with the client) finds it still there.
struct Completion {
  Completion() : wake(::eventfd(0, EFD_CLOEXEC)) {
    if (wake < 0) throw std::system_error(errno, std::generic_category(), "an eventfd for a poll");
  }
  ~Completion() { ::close(wake); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  const int wake;
  std::mutex mutex;
  std::string answer;
  std::exception_ptr error;
  TransportFailure failure;
};

}  // namespace

std::optional<std::string> PollUnlessStopped(Session& session, const StopSignals& signals, const StartQuery& start) {
  if (signals.StopRequested()) return std::nullopt;
  const auto completion = std::make_shared<Completion>();
  RequestHandle handle;
  start(
      [completion](AsyncResult<std::string> result, const RequestHandle& request) {
        {
          std::lock_guard lock(completion->mutex);
          try {
            completion->answer = result.Get();
          } catch (...) {
            completion->error = std::current_exception();
          }
          completion->failure = request.Failure();
        }
        const std::uint64_t one = 1;
        (void)!::write(completion->wake, &one, sizeof one);  // an eventfd's counter cannot be full here
      },
      &handle);
  if (!signals.WaitReadable(completion->wake)) {
    handle.Cancel();
    return std::nullopt;
  }
  std::lock_guard lock(completion->mutex);
  if (completion->error) std::rethrow_exception(completion->error);
  if (completion->answer.empty()) {
    const std::string reason = session.NoAnswerReason(completion->failure);
    if (!reason.empty()) throw Failure(kNoAnswer, reason);
  }
  return completion->answer;
}

}  // namespace zelsms::cli
