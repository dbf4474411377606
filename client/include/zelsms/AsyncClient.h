// AsyncClient: a non-blocking client of the Zel SMS gateway for one account, for programs
// with an event loop of their own (a server, a Qt program) that must not wait on the gateway.
//
// It offers the operations of ZelSmsClass (Zelsms.h) under the same names and arguments, each
// in two forms: one returns a std::future of the blocking operation's result, the other takes
// a callback. Each request goes on the wire byte for byte as ZelSmsClass sends it for the same
// call, method and options. The future (and AsyncResult::Get) yields what the blocking
// operation returns (empty text for a failed send, false for a failed reset) and raises what
// it raises (ConvertError with the same message, for an answer that does not convert or a
// date out of range). Every operation also takes an optional RequestHandle* last, bound to the
// request, to cancel it and to read its TransportFailure once it completed.
//
// Threads. The constructor starts one event thread, which runs every request of this client on
// libcurl's multi interface; the destructor joins it. Operations may be called from any
// thread at once. Callbacks (and the hooks of AsyncOptions) run on the event thread, one at a
// time. A callback must not block (no waiting on a future of this client, no long work: every
// other request of the client waits meanwhile) and must not destroy the client; it may start
// new requests, even while the client is being destroyed. An exception from a callback is
// caught and dropped, on every path. A request refused at once (the queue bound, a client
// being destroyed or whose event thread ended, a date out of range) completes before the call
// returns: its callback then runs on the calling thread. When that call is made inside a
// callback (of this client or another), the refused request completes just after that
// callback returns instead, on the same thread: so a callback that starts a request again on
// each failure runs in a loop, never nested deeper and deeper.
//
// Bounds. At most AsyncOptions::maxInFlight requests are on the wire, over at most
// maxConnections connections; at most maxQueued more wait, and a request past that fails at
// once without being sent. Queries waiting for a retry count as waiting, so what the client
// holds is bounded by maxQueued + maxInFlight requests. Each request is bounded in time by
// AsyncOptions::transport as in the blocking client, the look-up of the gateway's name
// included; no request waits for another's.
//
// Never sent twice: a send (GroupSms, PtpSms), the reset and ExecuteRequest go at most once,
// even when a kept connection dies under them (libcurl's own resend is stopped for them).
// The queries are retried under transport.retry, on timers of the event thread (Retry-After
// honoured), never by sleeping it.
//
// Destruction completes every request not yet finished with kind Other and the reason
// "client closed" (on the wire ones are stopped, so a send among them may have reached the
// gateway), running their callbacks, and returns within 100 ms plus the time those callbacks
// take. It waits for no answer, no time-out and no name look-up. Should the event thread end
// early (it fails only when memory runs out), the same happens then, and every later request
// fails at once as "client closed".
//
// Name look-ups run on threads of libcurl's. One that times out (a name server that never
// answers) is left to itself and its request fails at the time-out; each look-up that timed
// out keeps one thread until the system resolver gives up (resolv.conf's timeout and
// attempts: 10 s by default).
//
// Descriptors: each connection takes one, and the client a few more (its epoll, wake-up and
// libcurl's own). 10,000 connections need a descriptor limit above Debian's default soft
// limit of 1,024 (`ulimit -n`, or setrlimit(RLIMIT_NOFILE) in the program); the client never
// changes the process's limits. A connection that cannot be opened fails its request; when
// the descriptors ran out, its reason says so (EMFILE).
//
// Child processes. The client's connections, epoll and eventfd are closed on exec, so a child
// that the program starts (fork and exec, posix_spawn) holds none of them. Out of the
// client's reach are two descriptors: the wake-up pair of libcurl's multi handle, which
// libcurl 7.88 makes without close-on-exec and does not name. A child inherits them, through
// exec too; the client never watches them, so they cost the child two descriptors and the
// client nothing. A child made by fork() without exec has no event thread: there, every
// request fails at once with a reason that names the fork, no callback of the parent's
// requests runs, and destroying the client lets go of it without touching what is the
// parent's. Make a client of its own in the child.
//
// The password travels only in the request's parameters; it is never logged or put into a
// failure's reason.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "zelsms/AsyncOptions.h"
#include "zelsms/ConvertError.h"
#include "zelsms/DateTime.h"
#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/Export.h"
#include "zelsms/RequestHandle.h"
#include "zelsms/TransportFailure.h"

namespace zelsms {

// What a callback receives: the operation's value, or the error the blocking operation would
// have raised.
template <typename T>
class AsyncResult {
 public:
  AsyncResult(T value, std::exception_ptr error) : _value(std::move(value)), _error(std::move(error)) {}
  // The value; raises the operation's error (ConvertError) when there is one.
  [[nodiscard]] T Get() const {
    if (_error) std::rethrow_exception(_error);
    return _value;
  }
  [[nodiscard]] bool HasError() const noexcept { return static_cast<bool>(_error); }

 private:
  T _value;
  std::exception_ptr _error;
};

// A completion callback: the result, and the request's handle (its Failure(), its
// MayHaveReachedGateway()).
template <typename T>
using AsyncCallback = std::function<void(AsyncResult<T> result, const RequestHandle& request)>;

namespace detail {
class AsyncEngine;  // the event thread and its transfers, defined in the library
}

class ZELSMS_EXPORT AsyncClient {
 public:
  // As the ZelSmsClass constructor with an address: `gatewayAddress` is scheme, host and
  // optional port; one trailing "/" is dropped. Throws std::invalid_argument, naming the
  // field, for options out of range (as ZelSmsClass::SetTransportOptions, and a zero
  // maxInFlight, maxConnections or maxQueued), and std::runtime_error when the event thread
  // or its descriptors cannot be made.
  AsyncClient(std::string username, std::string password, TSendMethod method, std::string gatewayAddress,
              AsyncOptions options = {});
  // Completes every request still open as "client closed" and joins the event thread.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Account queries.
  [[nodiscard]] std::future<std::int32_t> GetCredit(RequestHandle* handle = nullptr);
  void GetCredit(AsyncCallback<std::int32_t> done, RequestHandle* handle = nullptr);
  [[nodiscard]] std::future<std::int32_t> GetDiscountCredit(RequestHandle* handle = nullptr);
  void GetDiscountCredit(AsyncCallback<std::int32_t> done, RequestHandle* handle = nullptr);
  [[nodiscard]] std::future<TDateTime> GetPanelExpireDate(RequestHandle* handle = nullptr);
  void GetPanelExpireDate(AsyncCallback<TDateTime> done, RequestHandle* handle = nullptr);
  [[nodiscard]] std::future<TDateTime> GetServertime(RequestHandle* handle = nullptr);
  void GetServertime(AsyncCallback<TDateTime> done, RequestHandle* handle = nullptr);

  // Sending; never sent twice.
  [[nodiscard]] std::future<std::string> GroupSms(const std::string& senderNumber, const std::string& numbers,
                                                  TDateTime sendOn, std::int32_t sendType,
                                                  const std::string& yourMessageIds, const std::string& message,
                                                  RequestHandle* handle = nullptr);
  void GroupSms(const std::string& senderNumber, const std::string& numbers, TDateTime sendOn,
                std::int32_t sendType, const std::string& yourMessageIds, const std::string& message,
                AsyncCallback<std::string> done, RequestHandle* handle = nullptr);
  [[nodiscard]] std::future<std::string> PtpSms(const std::string& senderNumber, const std::string& numbers,
                                                TDateTime sendOn, std::int32_t sendType,
                                                const std::string& yourMessageIds, const std::string& message,
                                                RequestHandle* handle = nullptr);
  void PtpSms(const std::string& senderNumber, const std::string& numbers, TDateTime sendOn,
              std::int32_t sendType, const std::string& yourMessageIds, const std::string& message,
              AsyncCallback<std::string> done, RequestHandle* handle = nullptr);

  // Received messages within [startDate, endDate], and marking them seen (never sent twice).
  [[nodiscard]] std::future<std::string> GetReceiveSms(TDateTime startDate, TDateTime endDate,
                                                       RequestHandle* handle = nullptr);
  void GetReceiveSms(TDateTime startDate, TDateTime endDate, AsyncCallback<std::string> done,
                     RequestHandle* handle = nullptr);
  [[nodiscard]] std::future<bool> ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate,
                                                               RequestHandle* handle = nullptr);
  void ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate, AsyncCallback<bool> done,
                                    RequestHandle* handle = nullptr);

  // Delivery states of the comma-separated gateway ids `zelIds`.
  [[nodiscard]] std::future<std::string> GetSmsDelivery(const std::string& zelIds, RequestHandle* handle = nullptr);
  void GetSmsDelivery(const std::string& zelIds, AsyncCallback<std::string> done, RequestHandle* handle = nullptr);

  // One exchange as ZelSmsClass::ExecuteRequest sends it (never sent twice): the response body
  // decoded as UTF-8, or empty text when anything failed. Never raises through its future.
  // Unlike the blocking one, it does not change the client's send method.
  [[nodiscard]] std::future<std::string> ExecuteRequest(const std::string& path, const std::string& postData,
                                                        TSendMethod method, RequestHandle* handle = nullptr);
  void ExecuteRequest(const std::string& path, const std::string& postData, TSendMethod method,
                      AsyncCallback<std::string> done, RequestHandle* handle = nullptr);

  // The address that operation URLs start with, without a trailing slash.
  [[nodiscard]] const std::string& GatewayAddress() const noexcept;

  // ------------------------------------------------------------------------------------------
  // Implementation details.
 private:
  std::unique_ptr<detail::AsyncEngine> _engine;
};

}  // namespace zelsms
