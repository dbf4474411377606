#include "AsyncEngine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "CurlGlobal.h"
#include "KeptConnection.h"
#include "OperationRequests.h"
#include "RetryPolicy.h"
#include "Utf8.h"

namespace zelsms::detail {
namespace {

constexpr const char* kQueueFull = "the request queue is full (maxQueued requests waiting)";
constexpr const char* kClosed = "client closed";
constexpr const char* kCancelled = "cancelled before it was sent";
constexpr const char* kCancelledBeforeRetry = "cancelled while it waited to be tried again";
constexpr const char* kCancelledOnTheWire = "cancelled after it was sent; the gateway may have received it";
constexpr const char* kClosedOnTheWire = "client closed after the request was sent; the gateway may have received it";
constexpr const char* kHeldBack = "held back before sending";
constexpr const char* kHookFailed = "a request hook failed";
constexpr const char* kHookFailedAfterSending =
    "a request hook failed after the request was sent; the gateway may have received it";
constexpr const char* kOtherProcess =
    "the client belongs to the process that made it, not to this child of it (fork): make a client here";
constexpr const char* kNoDescriptors =
    "no descriptor left for a connection (EMFILE: the process's descriptor limit); raise the limit "
    "(ulimit -n) or lower maxConnections";
constexpr int kMaxEvents = 256;
// How long the loop sleeps at most when nothing is due: it is woken for everything else.
constexpr int kIdleWaitMs = 60'000;

TransportFailure Failure(TransportFailureKind kind, std::string reason) {
  TransportFailure failure;
  failure.kind = kind;
  failure.reason = std::move(reason);
  return failure;
}

void CheckOptions(const AsyncOptions& options) {
  const TransportOptions& t = options.transport;
  // libcurl reads a zero time-out as "never", which would break the promise of bounded waits.
  if (t.connectTimeout.count() <= 0) throw std::invalid_argument("TransportOptions::connectTimeout must be positive");
  if (t.totalTimeout.count() <= 0) throw std::invalid_argument("TransportOptions::totalTimeout must be positive");
  if (t.maxResponseBytes == 0) throw std::invalid_argument("TransportOptions::maxResponseBytes must be at least 1");
  if (t.retry.attempts < 0 || t.retry.attempts > 10) {
    throw std::invalid_argument("TransportOptions::retry.attempts must be from 0 to 10");
  }
  if (t.retry.baseDelay.count() < 0 || t.retry.maxDelay < t.retry.baseDelay) {
    throw std::invalid_argument("TransportOptions::retry.maxDelay must be at least retry.baseDelay, itself not negative");
  }
  if (options.maxInFlight == 0) throw std::invalid_argument("AsyncOptions::maxInFlight must be at least 1");
  if (options.maxConnections == 0) throw std::invalid_argument("AsyncOptions::maxConnections must be at least 1");
  if (options.maxQueued == 0) throw std::invalid_argument("AsyncOptions::maxQueued must be at least 1");
}

long AsLong(std::size_t value) {
  return static_cast<long>(std::min<std::size_t>(value, static_cast<std::size_t>(LONG_MAX)));
}

// A failure after the request left that is no complete answer: the gateway may have it.
bool MayHaveReached(const HttpResult& result, bool left) {
  if (result.ok || !left) return false;
  return result.kind != TransportFailureKind::HttpStatus && result.kind != TransportFailureKind::Redirect &&
         result.kind != TransportFailureKind::TooLarge;
}

// Whether libcurl handed any byte of the request to a connection.
bool RequestLeft(CURL* easy) {
  long bytes = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK && bytes > 0;
}

// Counts the fork() calls that made this process, from its first client on: a client made
// under one count is in a child under any other.
std::atomic<unsigned> gForkGeneration{0};

unsigned ForkGeneration() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    (void)::pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });
  });
  return gForkGeneration.load(std::memory_order_relaxed);
}

// A completion that started while another ran on the same thread (a callback whose new
// request was refused at once): it runs when that one is over, so that a callback that keeps
// starting requests that are refused loops instead of nesting ever deeper.
struct LaterCompletion {
  std::unique_ptr<AsyncJob> job;
  TransportFailure failure;
  bool reached = false;
  bool cancelled = false;
  std::string answer;
};

struct Completions {
  bool running = false;
  std::deque<LaterCompletion> later;
};
thread_local Completions tCompletions;

void RunCompletion(AsyncJob& job, TransportFailure failure, bool reached, bool cancelled, const std::string& answer) {
  job.state->Finish(std::move(failure), reached, cancelled);
  RequestHandle handle;
  HandleAccess::Bind(handle, job.state);
  try {
    job.finish(answer, handle);
  } catch (...) {
    // A callback's own failure: nothing of the client's is left half done by it, and the
    // event thread must go on for every other request.
  }
}

}  // namespace

std::string AsyncJob::Parameters() const {
  if (request.method == TSendMethod::Post) return request.body;
  const std::size_t mark = request.url.find('?');
  return mark == std::string::npos ? std::string() : request.url.substr(mark + 1);
}

std::string AsyncJob::Path() const {
  return request.method == TSendMethod::Post ? request.url : request.url.substr(0, request.url.find('?'));
}

struct AsyncEngine::Transfer {
  explicit Transfer(AsyncEngine& owner) : engine(owner) {}

  AsyncEngine& engine;
  KeptConnection connection;
  std::unique_ptr<AsyncJob> job;
  bool used = false;  // carried a request before: a full set-up resets its options first
  std::size_t slot = 0;  // its place in _active while it is there
  int openError = 0;  // errno of the last socket that could not be opened for it
};

AsyncEngine::AsyncEngine(std::string username, std::string password, TSendMethod method,
                         std::string gatewayAddress, AsyncOptions options)
    : _credentials(CredentialParameters(username, password)),
      _method(method),
      _gatewayAddress(std::move(gatewayAddress)),
      _options((CheckOptions(options), std::move(options))),
      _forkGeneration(ForkGeneration()),
      _wakeup(std::make_shared<Wakeup>()),
      _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!_epoll.Valid()) throw std::runtime_error(std::string("no epoll for the event thread: ") + std::strerror(errno));
  if (!EnsureCurlInitialised()) throw std::runtime_error("libcurl could not be initialised");
  _multi.reset(curl_multi_init());
  if (!_multi) throw std::runtime_error("libcurl could not create a multi handle");
  CURLM* multi = _multi.get();
  const bool set =
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &AsyncEngine::OnSocket) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &AsyncEngine::OnTimer) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, AsLong(_options.maxConnections)) == CURLM_OK &&
      // Idle connections kept for reuse: no more than may be open at once.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, AsLong(_options.maxConnections)) == CURLM_OK;
  if (!set) throw std::runtime_error("libcurl refused a multi option");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = _wakeup->Fd();
  if (::epoll_ctl(_epoll.Get(), EPOLL_CTL_ADD, _wakeup->Fd(), &event) != 0) {
    throw std::runtime_error(std::string("epoll refused the wake-up: ") + std::strerror(errno));
  }
  _thread = std::thread([this] { Run(); });
}

AsyncEngine::~AsyncEngine() { Close(); }

void AsyncEngine::Close() noexcept {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _closingSeen.store(true, std::memory_order_release);
  _wakeup->Notify();
  if (_thread.joinable()) _thread.join();
}

void AsyncEngine::CompleteAtOnce(JobFinish finish, RequestHandle* handle) {
  auto job = std::make_unique<AsyncJob>();
  job->finish = std::move(finish);
  job->state = std::make_shared<RequestState>(_wakeup);
  if (handle != nullptr) HandleAccess::Bind(*handle, job->state);
  Complete(std::move(job), {}, false, false, {});
}

bool AsyncEngine::InForkedChild() const noexcept {
  return gForkGeneration.load(std::memory_order_relaxed) != _forkGeneration;
}

void AsyncEngine::Call(const char* segment, const std::string& ownParameters, bool mayRepeat, JobFinish finish,
                       RequestHandle* handle) {
  auto job = std::make_unique<AsyncJob>();
  std::string body;
  body.reserve(_credentials.size() + ownParameters.size());
  body.append(_credentials).append(ownParameters);
  job->request = MakeHttpRequest(OperationUrl(_gatewayAddress, segment), std::move(body), _method,
                                 _options.transport, mayRepeat);
  job->finish = std::move(finish);
  Submit(std::move(job), handle);
}

void AsyncEngine::Direct(const std::string& path, const std::string& postData, TSendMethod method,
                         JobFinish finish, RequestHandle* handle) {
  auto job = std::make_unique<AsyncJob>();
  job->request = MakeHttpRequest(path, postData, method, _options.transport, false);
  job->finish = std::move(finish);
  Submit(std::move(job), handle);
}

void AsyncEngine::Submit(std::unique_ptr<AsyncJob> job, RequestHandle* handle) {
  job->state = std::make_shared<RequestState>(_wakeup);
  if (handle != nullptr) HandleAccess::Bind(*handle, job->state);
  if (InForkedChild()) {
    // Nothing of the parent's is touched: its lock may have been held by a thread that the
    // child does not have.
    Complete(std::move(job), Failure(TransportFailureKind::Other, kOtherProcess), false, false, {});
    return;
  }
  const char* refused = nullptr;
  {
    std::lock_guard lock(_mutex);
    if (_closing) {
      refused = kClosed;
    } else if (_queue.size() + _retriesWaiting >= _options.maxQueued) {
      refused = kQueueFull;
    } else {
      _queue.push_back(std::move(job));
    }
  }
  if (refused != nullptr) {
    Complete(std::move(job), Failure(TransportFailureKind::Other, refused), false, refused == kClosed, {});
    return;
  }
  // A callback that starts a request is on the event thread, which looks at the queue before
  // it waits again: no wake-up (two system calls) needed.
  if (std::this_thread::get_id() != _thread.get_id()) _wakeup->Notify();
}

void AsyncEngine::Complete(std::unique_ptr<AsyncJob> job, TransportFailure failure, bool reached, bool cancelled,
                           const std::string& answer) {
  Completions& completions = tCompletions;
  if (completions.running) {
    completions.later.push_back({std::move(job), std::move(failure), reached, cancelled, answer});
    return;
  }
  completions.running = true;
  RunCompletion(*job, std::move(failure), reached, cancelled, answer);
  job.reset();
  while (!completions.later.empty()) {
    LaterCompletion next = std::move(completions.later.front());
    completions.later.pop_front();
    RunCompletion(*next.job, std::move(next.failure), next.reached, next.cancelled, next.answer);
  }
  completions.running = false;
}

RequestRecord AsyncEngine::RecordOf(const AsyncJob& job) const {
  return {job.request.method, job.Path(), WithPasswordHidden(job.Parameters())};
}

void AsyncEngine::Run() noexcept {
  try {
    while (!_closingSeen.load(std::memory_order_acquire)) Turn();
  } catch (...) {
    // Only allocation fails in a turn; whatever is open is completed below all the same.
  }
  {
    // From here on no request waits for this thread: each is refused at once.
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  try {
    CloseAll();
  } catch (...) {
  }
  _multi.reset();
  _idle.clear();
}

int AsyncEngine::WaitMilliseconds() const {
  std::optional<Clock::time_point> next = _curlDeadline;
  if (!_retries.empty() && (!next || _retries.begin()->first < *next)) next = _retries.begin()->first;
  if (!next) return kIdleWaitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kIdleWaitMs));
}

void AsyncEngine::Turn() {
  epoll_event events[kMaxEvents];
  const int ready = ::epoll_wait(_epoll.Get(), events, kMaxEvents, WaitMilliseconds());
  bool cancels = false;
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.fd == _wakeup->Fd()) {
      cancels = _wakeup->Drain() || cancels;
      continue;
    }
    const int fd = events[i].data.fd;
    const auto at = static_cast<std::size_t>(fd);
    if (at >= _wanted.size() || !_wanted[at]) {
      // An idle socket libcurl let go of, now readable (closed by the gateway, most likely):
      // it is no longer watched, and libcurl sees the state when it takes the connection up.
      (void)::epoll_ctl(_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
      if (at < _watched.size()) _watched[at] = 0;
      continue;
    }
    int flags = 0;
    if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    SocketAction(fd, flags);
  }
  if (_curlDeadline && Clock::now() >= *_curlDeadline) {
    _curlDeadline.reset();  // the timer callback sets the next one while the action runs
    SocketAction(CURL_SOCKET_TIMEOUT, 0);
  }
  ReadFinished();
  if (cancels) ApplyCancels();
  StartWaiting();
}

void AsyncEngine::SocketAction(curl_socket_t socket, int events) {
  int running = 0;
  (void)curl_multi_socket_action(_multi.get(), socket, events, &running);
}

int AsyncEngine::OnSocket(CURL*, curl_socket_t socket, int what, void* engine, void*) {
  return static_cast<AsyncEngine*>(engine)->Watch(socket, what);
}

int AsyncEngine::Watch(curl_socket_t socket, int what) {
  if (socket < 0) return 0;
  const auto at = static_cast<std::size_t>(socket);
  if (at >= _watched.size()) {
    _watched.resize(at + 1, 0);
    _wanted.resize(at + 1, false);
    _ours.resize(at + 1, false);
  }
  if (what == CURL_POLL_REMOVE) {
    if (_ours[at]) {
      _wanted[at] = false;  // left registered: see Turn, and deleted before it closes
    } else {
      Forget(socket);
    }
    return 0;
  }
  const std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  // A socket taken up again may be a new one under a closed one's number, which epoll dropped
  // with the old: so it is always told, and added when it did not know the socket.
  if (_wanted[at] && _watched[at] == events) return 0;
  epoll_event event{};
  event.events = events;
  event.data.fd = socket;
  const int epoll = _epoll.Get();
  if (_watched[at] == 0 || ::epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &event) != 0) {
    // Sockets libcurl makes itself (its resolver's) are not closed on exec: a child process
    // would keep them, and their registrations, alive.
    if (!_ours[at]) (void)::fcntl(socket, F_SETFD, FD_CLOEXEC);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) != 0 &&
        (errno != EEXIST || ::epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &event) != 0)) {
      return -1;
    }
  }
  _watched[at] = events;
  _wanted[at] = true;
  return 0;
}

void AsyncEngine::Forget(curl_socket_t socket) {
  const auto at = static_cast<std::size_t>(socket);
  if (at >= _watched.size()) return;
  if (_watched[at] != 0) (void)::epoll_ctl(_epoll.Get(), EPOLL_CTL_DEL, socket, nullptr);
  _watched[at] = 0;
  _wanted[at] = false;
  _ours[at] = false;
}

curl_socket_t AsyncEngine::OnOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(data);
  // Close-on-exec from the start: a child that a program starts meanwhile holds none of the
  // client's connections.
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) {
    transfer->openError = errno;
    return CURL_SOCKET_BAD;
  }
  AsyncEngine& engine = transfer->engine;
  const auto at = static_cast<std::size_t>(socket);
  try {
    if (at >= engine._ours.size()) {
      engine._watched.resize(at + 1, 0);
      engine._wanted.resize(at + 1, false);
      engine._ours.resize(at + 1, false);
    }
  } catch (...) {
    ::close(socket);
    transfer->openError = ENOMEM;
    return CURL_SOCKET_BAD;
  }
  engine._ours[at] = true;
  return socket;
}

int AsyncEngine::OnCloseSocket(void* engine, curl_socket_t socket) {
  // Deleted from epoll while the descriptor still names the socket: once closed, a copy held
  // by a child process would keep the registration alive with no number to remove it by.
  static_cast<AsyncEngine*>(engine)->Forget(socket);
  return ::close(socket);
}

int AsyncEngine::OnTimer(CURLM*, long timeoutMs, void* engine) {
  auto* self = static_cast<AsyncEngine*>(engine);
  if (timeoutMs < 0) {
    self->_curlDeadline.reset();
  } else {
    self->_curlDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void AsyncEngine::ReadFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(_multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    const CURLcode code = message->data.result;  // the message is gone once the handle is removed
    Finished(static_cast<Transfer*>(owner), code);
  }
}

std::unique_ptr<AsyncEngine::Transfer> AsyncEngine::TakeActive(Transfer* transfer) {
  const std::size_t slot = transfer->slot;
  std::unique_ptr<Transfer> owned = std::move(_active[slot]);
  if (slot + 1 != _active.size()) {
    _active[slot] = std::move(_active.back());
    _active[slot]->slot = slot;
  }
  _active.pop_back();
  return owned;
}

void AsyncEngine::Recycle(std::unique_ptr<Transfer> transfer) {
  (void)curl_multi_remove_handle(_multi.get(), transfer->connection.handle.get());
  transfer->job.reset();
  transfer->used = true;
  _idle.push_back(std::move(transfer));
}

void AsyncEngine::Finished(Transfer* transfer, CURLcode code) {
  std::unique_ptr<Transfer> owned = TakeActive(transfer);
  HttpResult result = TransferOutcome(code, owned->connection);
  const bool left = RequestLeft(owned->connection.handle.get());
  if (code == CURLE_COULDNT_CONNECT && (owned->openError == EMFILE || owned->openError == ENFILE)) {
    result.error = kNoDescriptors;
  }
  std::unique_ptr<AsyncJob> job = std::move(owned->job);
  Recycle(std::move(owned));

  TransportFailure failure{result.kind, static_cast<int>(result.status), result.retryAfter,
                           result.ok ? std::string() : WithoutParameters(std::move(result.error), job->Parameters())};
  if (_options.hooks.afterAnswer) {
    try {
      _options.hooks.afterAnswer(RecordOf(*job), failure.httpStatus, failure.reason);
    } catch (...) {
      // Whatever the hook did, a request that left may have reached the gateway (one that was
      // answered did): a caller that sends again on "not reached" must not send it twice.
      Complete(std::move(job), Failure(TransportFailureKind::Other, left ? kHookFailedAfterSending : kHookFailed),
               left, false, {});
      return;
    }
  }
  const RetryOptions& retry = _options.transport.retry;
  if (!result.ok && job->request.mayRepeat && job->retries < retry.attempts &&
      !job->state->cancelAsked.load(std::memory_order_acquire) && Retryable(failure, result.answerStarted)) {
    const auto due = Clock::now() + RetryDelay(retry, job->retries, failure);
    ++job->retries;
    {
      std::lock_guard lock(_mutex);
      ++_retriesWaiting;
    }
    _retries.emplace(due, std::move(job));
    return;
  }
  const bool reached = MayHaveReached(result, left);
  Complete(std::move(job), std::move(failure), reached, false, result.ok ? DecodeUtf8(result.body) : std::string());
}

void AsyncEngine::StartWaiting() {
  const auto now = Clock::now();
  while (_active.size() < _options.maxInFlight && !_retries.empty() && _retries.begin()->first <= now) {
    std::unique_ptr<AsyncJob> job = std::move(_retries.begin()->second);
    _retries.erase(_retries.begin());
    {
      std::lock_guard lock(_mutex);
      --_retriesWaiting;
    }
    Start(std::move(job));
  }
  while (_active.size() < _options.maxInFlight) {
    // Taken in small batches, so that submitters wait on the lock for a moment only.
    std::vector<std::unique_ptr<AsyncJob>> batch;
    {
      std::lock_guard lock(_mutex);
      const std::size_t room = std::min<std::size_t>(_options.maxInFlight - _active.size(), 64);
      while (batch.size() < room && !_queue.empty()) {
        batch.push_back(std::move(_queue.front()));
        _queue.pop_front();
      }
    }
    if (batch.empty()) return;
    for (auto& job : batch) Start(std::move(job));
  }
}

void AsyncEngine::Start(std::unique_ptr<AsyncJob> job) {
  if (job->state->cancelAsked.load(std::memory_order_acquire)) {
    Complete(std::move(job), Failure(TransportFailureKind::Other, kCancelled), false, true, {});
    return;
  }
  if (_options.hooks.beforeSend) {
    bool send = false;
    try {
      send = _options.hooks.beforeSend(RecordOf(*job));
    } catch (...) {
      Complete(std::move(job), Failure(TransportFailureKind::Other, kHookFailed), false, false, {});
      return;
    }
    if (!send) {
      Complete(std::move(job), Failure(TransportFailureKind::Other, kHeldBack), false, false, {});
      return;
    }
  }
  std::unique_ptr<Transfer> transfer;
  if (!_idle.empty()) {
    transfer = std::move(_idle.back());
    _idle.pop_back();
  } else {
    transfer = std::make_unique<Transfer>(*this);
  }
  if (auto failed = Prepare(*transfer, job->request)) {
    _idle.push_back(std::move(transfer));
    Complete(std::move(job), Failure(failed->kind, std::move(failed->error)), false, false, {});
    return;
  }
  transfer->openError = 0;
  CURL* easy = transfer->connection.handle.get();
  if (curl_multi_add_handle(_multi.get(), easy) != CURLM_OK) {
    _idle.push_back(std::move(transfer));
    Complete(std::move(job), Failure(TransportFailureKind::Other, "libcurl refused the transfer"), false, false, {});
    return;
  }
  transfer->job = std::move(job);
  transfer->slot = _active.size();
  _active.push_back(std::move(transfer));
}

std::optional<HttpResult> AsyncEngine::Prepare(Transfer& transfer, const HttpRequest& request) {
  // Every request of this client has the same transport options, so a handle that carried
  // one of the same shape needs only its URL and body.
  std::optional<HttpResult> prepared = PrepareNextTransfer(request, transfer.connection);
  if (prepared) return prepared->ok ? std::nullopt : std::move(prepared);
  if (auto failed = PrepareTransfer(request, transfer.connection, true, !transfer.used)) return failed;
  CURL* easy = transfer.connection.handle.get();
  const bool set = curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &AsyncEngine::OnOpenSocket) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &AsyncEngine::OnCloseSocket) == CURLE_OK &&
                   curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
  if (!set) {
    transfer.connection.shape.reset();
    HttpResult failed;
    failed.kind = TransportFailureKind::Other;
    failed.error = "libcurl refused a socket option";
    return failed;
  }
  return std::nullopt;
}

void AsyncEngine::Stop(Transfer* transfer, const char* reasonNotSent, const char* reasonSent) {
  std::unique_ptr<Transfer> owned = TakeActive(transfer);
  const bool left = RequestLeft(owned->connection.handle.get());
  std::unique_ptr<AsyncJob> job = std::move(owned->job);
  Recycle(std::move(owned));
  Complete(std::move(job), Failure(TransportFailureKind::Other, left ? reasonSent : reasonNotSent), left, true, {});
}

void AsyncEngine::ApplyCancels() {
  std::vector<Transfer*> stopping;
  for (const auto& transfer : _active) {
    if (transfer->job->state->cancelAsked.load(std::memory_order_acquire)) stopping.push_back(transfer.get());
  }
  for (Transfer* transfer : stopping) Stop(transfer, kCancelled, kCancelledOnTheWire);

  std::vector<std::unique_ptr<AsyncJob>> retries;
  for (auto it = _retries.begin(); it != _retries.end();) {
    if (it->second->state->cancelAsked.load(std::memory_order_acquire)) {
      retries.push_back(std::move(it->second));
      it = _retries.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::unique_ptr<AsyncJob>> cancelled;
  {
    std::lock_guard lock(_mutex);
    _retriesWaiting -= retries.size();
    const auto kept = std::stable_partition(_queue.begin(), _queue.end(), [](const auto& job) {
      return !job->state->cancelAsked.load(std::memory_order_acquire);
    });
    for (auto it = kept; it != _queue.end(); ++it) cancelled.push_back(std::move(*it));
    _queue.erase(kept, _queue.end());
  }
  for (auto& job : retries) {
    Complete(std::move(job), Failure(TransportFailureKind::Other, kCancelledBeforeRetry), false, true, {});
  }
  for (auto& job : cancelled) Complete(std::move(job), Failure(TransportFailureKind::Other, kCancelled), false, true, {});
}

void AsyncEngine::CloseAll() {
  std::vector<Transfer*> open;
  for (const auto& transfer : _active) open.push_back(transfer.get());
  for (Transfer* transfer : open) Stop(transfer, kClosed, kClosedOnTheWire);
  for (auto& entry : _retries) {
    Complete(std::move(entry.second), Failure(TransportFailureKind::Other, kClosed), false, true, {});
  }
  _retries.clear();
  std::deque<std::unique_ptr<AsyncJob>> queued;
  {
    std::lock_guard lock(_mutex);
    queued.swap(_queue);
    _retriesWaiting = 0;
  }
  for (auto& job : queued) Complete(std::move(job), Failure(TransportFailureKind::Other, kClosed), false, true, {});
}

}  // namespace zelsms::detail
