/*
 * Offers each gateway operation twice, once reporting to a callback and once returning a future,
 * over one engine that does the exchanges. A call builds its parameters on the caller's thread,
 * passes them to the engine with an operation segment and a finishing function, and that function
 * later turns the answer text into a typed result for the callback. The future forms wrap the
 * callback forms, so the request logic stands in one place. Errors in converting an answer, and
 * dates refused while parameters are built, travel inside the result and are not thrown from the
 * call.
 */
#include "zelsms/AsyncClient.h"

#include <utility>

#include "AsyncEngine.h"
#include "GatewayAddress.h"
#include "OperationRequests.h"
#include "zelsms/DateTimeText.h"
#include "zelsms/IntegerText.h"

namespace zelsms {
namespace {

template <typename T>
using Converter = T (*)(const std::string&);

std::string AsText(const std::string& answer) { return answer; }
// The match is exact: "True" gives true, while "true", "True" followed by a line break, and an
// empty answer all give false without an error.
bool IsTrue(const std::string& answer) { return answer == "True"; }
TDateTime AsDateTime(const std::string& answer) { return StrToDateTime(answer); }

// Converts the answer on the event thread, as the blocking operation would, and hands the
// value or its error to the callback.
template <typename T>
detail::JobFinish Deliver(Converter<T> convert, AsyncCallback<T> done) {
  // The closure owns the callback and a plain function pointer, so it refers to nothing in the
  // caller's frame and may run after the operation method has returned.
  return [convert, done = std::move(done)](const std::string& answer, const RequestHandle& handle) {
    T value{};
    std::exception_ptr error;
    try {
      value = convert(answer);
    } catch (...) {
      // The exception is carried as a pointer and value stays at its default, for instance 0 for
      // an integer, so a receiver has to look at the error before it believes the value.
      error = std::current_exception();
    }
    // Called outside the try block: an exception from the callback is not mistaken for a failed
    // conversion, and the callback is not called a second time with it.
    done(AsyncResult<T>(std::move(value), std::move(error)), handle);
  };
}

// The future form over the callback form.
template <typename T, typename Start>
std::future<T> Promised(Start start) {
  // Shared because std::promise can only be moved, while a callback may need to be copied. The
  // callback's share also keeps the promise alive after this function returns; if every copy were
  // destroyed uncalled, the future would report broken_promise.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  // start runs to its end before this function returns, which is why the future forms may capture
  // their arguments by reference. The inner callback outlives it and so captures the promise by
  // value.
  start([promise](AsyncResult<T> result, const RequestHandle&) {
    try {
      // Get() is called inside the try so that an error held by the result reaches the future and
      // is thrown again by its get().
      promise->set_value(result.Get());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// Builds the parameters, which raises ConvertError for a date out of range before anything is
// sent; that error then completes the request at once.
template <typename T, typename Build>
void WithParameters(detail::AsyncEngine& engine, Build build, AsyncCallback<T>& done, RequestHandle* handle,
                    const std::function<void(std::string)>& call) {
  // done is taken by reference because exactly one of two paths may move from it: the refusal
  // below, or the caller's call function, which runs only once the parameters are built.
  // Exceptions other than ConvertError pass straight to the caller.
  std::string parameters;
  try {
    parameters = build();
  } catch (const ConvertError&) {
    // Completed as any request refused at once: the callback's own exceptions are dropped.
    engine.CompleteAtOnce(
        [done = std::move(done), error = std::current_exception()](const std::string&, const RequestHandle& h) {
          done(AsyncResult<T>(T{}, error), h);
        },
        handle);
    return;
  }
  // Kept outside the try block: by now call may have moved done away, so an error raised in it
  // could no longer be reported through done.
  call(std::move(parameters));
}

}  // namespace

AsyncClient::AsyncClient(std::string username, std::string password, TSendMethod method, std::string gatewayAddress,
                         AsyncOptions options)
    : _engine(std::make_unique<detail::AsyncEngine>(std::move(username), std::move(password), method,
                                                    detail::NormaliseGatewayAddress(std::move(gatewayAddress)),
                                                    std::move(options))) {}

AsyncClient::~AsyncClient() {
  // In a child of the process that made the client there is no event thread to join, and the
  // connections are the parent's: everything is left as it is, and goes with the process.
  if (_engine->InForkedChild()) {
    (void)_engine.release();
    // After release() the member is null, so the member destruction that follows this body deletes
    // no engine.
    return;
  }
  // Closed here, while the client is whole: a callback that runs meanwhile may call it.
  _engine->Close();
}

// The reference comes from the engine, which the client owns, so it should not be kept beyond the
// client's life.
const std::string& AsyncClient::GatewayAddress() const noexcept { return _engine->GatewayAddress(); }

void AsyncClient::GetCredit(AsyncCallback<std::int32_t> done, RequestHandle* handle) {
  // The empty braces mean the operation has no parameters of its own. The true marks an operation
  // that changes nothing at the gateway; the sends and the reset pass false, and a new operation
  // must choose with the same care, since repeating a send could deliver it twice.
  _engine->Call(detail::kGetCreditSegment, {}, true, Deliver<std::int32_t>(&StrToInt, std::move(done)), handle);
}
std::future<std::int32_t> AsyncClient::GetCredit(RequestHandle* handle) {
  // Passing a callback first selects the other overload. The handle goes through unchanged, so the
  // future form gives the caller the same control over the request.
  return Promised<std::int32_t>([&](AsyncCallback<std::int32_t> done) { GetCredit(std::move(done), handle); });
}

void AsyncClient::GetDiscountCredit(AsyncCallback<std::int32_t> done, RequestHandle* handle) {
  _engine->Call(detail::kGetDiscountCreditSegment, {}, true, Deliver<std::int32_t>(&StrToInt, std::move(done)),
                handle);
}
std::future<std::int32_t> AsyncClient::GetDiscountCredit(RequestHandle* handle) {
  return Promised<std::int32_t>([&](AsyncCallback<std::int32_t> done) { GetDiscountCredit(std::move(done), handle); });
}

void AsyncClient::GetPanelExpireDate(AsyncCallback<TDateTime> done, RequestHandle* handle) {
  _engine->Call(detail::kGetPanelExpireDateSegment, {}, true, Deliver<TDateTime>(&AsDateTime, std::move(done)),
                handle);
}
std::future<TDateTime> AsyncClient::GetPanelExpireDate(RequestHandle* handle) {
  return Promised<TDateTime>([&](AsyncCallback<TDateTime> done) { GetPanelExpireDate(std::move(done), handle); });
}

void AsyncClient::GetServertime(AsyncCallback<TDateTime> done, RequestHandle* handle) {
  _engine->Call(detail::kGetServerTimeSegment, {}, true, Deliver<TDateTime>(&AsDateTime, std::move(done)), handle);
}
std::future<TDateTime> AsyncClient::GetServertime(RequestHandle* handle) {
  return Promised<TDateTime>([&](AsyncCallback<TDateTime> done) { GetServertime(std::move(done), handle); });
}

void AsyncClient::GroupSms(const std::string& senderNumber, const std::string& numbers, TDateTime sendOn,
                           std::int32_t sendType, const std::string& yourMessageIds, const std::string& message,
                           AsyncCallback<std::string> done, RequestHandle* handle) {
  // For a sendOn that rounds to a date past year 9999, SendParameters raises ConvertError, the
  // second lambda never runs and nothing is sent. The callback receives the error; in the future
  // form it comes out of the future's get(), not out of GroupSms.
  WithParameters<std::string>(
      *_engine, [&] { return detail::SendParameters(senderNumber, numbers, sendOn, sendType, yourMessageIds, message); },
      done, handle, [&](std::string parameters) {
        _engine->Call(detail::kGroupSmsSegment, parameters, false, Deliver<std::string>(&AsText, std::move(done)),
                      handle);
      });
}
std::future<std::string> AsyncClient::GroupSms(const std::string& senderNumber, const std::string& numbers,
                                               TDateTime sendOn, std::int32_t sendType,
                                               const std::string& yourMessageIds, const std::string& message,
                                               RequestHandle* handle) {
  return Promised<std::string>([&](AsyncCallback<std::string> done) {
    GroupSms(senderNumber, numbers, sendOn, sendType, yourMessageIds, message, std::move(done), handle);
  });
}

void AsyncClient::PtpSms(const std::string& senderNumber, const std::string& numbers, TDateTime sendOn,
                         std::int32_t sendType, const std::string& yourMessageIds, const std::string& message,
                         AsyncCallback<std::string> done, RequestHandle* handle) {
  // The parameters are built exactly as for GroupSms; only the segment passed to the engine tells
  // the two sends apart.
  WithParameters<std::string>(
      *_engine, [&] { return detail::SendParameters(senderNumber, numbers, sendOn, sendType, yourMessageIds, message); },
      done, handle, [&](std::string parameters) {
        _engine->Call(detail::kPtpSmsSegment, parameters, false, Deliver<std::string>(&AsText, std::move(done)),
                      handle);
      });
}
std::future<std::string> AsyncClient::PtpSms(const std::string& senderNumber, const std::string& numbers,
                                             TDateTime sendOn, std::int32_t sendType,
                                             const std::string& yourMessageIds, const std::string& message,
                                             RequestHandle* handle) {
  return Promised<std::string>([&](AsyncCallback<std::string> done) {
    PtpSms(senderNumber, numbers, sendOn, sendType, yourMessageIds, message, std::move(done), handle);
  });
}

void AsyncClient::GetReceiveSms(TDateTime startDate, TDateTime endDate, AsyncCallback<std::string> done,
                                RequestHandle* handle) {
  WithParameters<std::string>(
      *_engine, [&] { return detail::DateWindowParameters(startDate, endDate); }, done, handle,
      [&](std::string parameters) {
        // Passed as true although ResetReceiveSmsVisitedStatus builds the same date window and
        // passes false: reading messages may be repeated, resetting their status may not.
        _engine->Call(detail::kGetReceiveSmsSegment, parameters, true, Deliver<std::string>(&AsText, std::move(done)),
                      handle);
      });
}
std::future<std::string> AsyncClient::GetReceiveSms(TDateTime startDate, TDateTime endDate, RequestHandle* handle) {
  return Promised<std::string>(
      [&](AsyncCallback<std::string> done) { GetReceiveSms(startDate, endDate, std::move(done), handle); });
}

void AsyncClient::ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate, AsyncCallback<bool> done,
                                               RequestHandle* handle) {
  // A refused date gives false together with an error, because T{} is false for bool. False
  // without an error means only that the answer was something other than "True".
  WithParameters<bool>(
      *_engine, [&] { return detail::DateWindowParameters(startDate, endDate); }, done, handle,
      [&](std::string parameters) {
        _engine->Call(detail::kResetReceiveSmsVisitedStatusSegment, parameters, false,
                      Deliver<bool>(&IsTrue, std::move(done)), handle);
      });
}
std::future<bool> AsyncClient::ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate,
                                                            RequestHandle* handle) {
  return Promised<bool>([&](AsyncCallback<bool> done) {
    ResetReceiveSmsVisitedStatus(startDate, endDate, std::move(done), handle);
  });
}

void AsyncClient::GetSmsDelivery(const std::string& zelIds, AsyncCallback<std::string> done, RequestHandle* handle) {
  // No WithParameters here, as the ids hold no date to refuse. The parameters are built before the
  // engine is called, so an exception while building them leaves through this method and not
  // through the callback.
  _engine->Call(detail::kGetSmsDeliverySegment, detail::DeliveryParameters(zelIds), true,
                Deliver<std::string>(&AsText, std::move(done)), handle);
}
std::future<std::string> AsyncClient::GetSmsDelivery(const std::string& zelIds, RequestHandle* handle) {
  return Promised<std::string>([&](AsyncCallback<std::string> done) { GetSmsDelivery(zelIds, std::move(done), handle); });
}

void AsyncClient::ExecuteRequest(const std::string& path, const std::string& postData, TSendMethod method,
                                 AsyncCallback<std::string> done, RequestHandle* handle) {
  // Takes the caller's whole URL and send method instead of a segment, and passes no mark saying
  // whether the request changes anything at the gateway.
  _engine->Direct(path, postData, method, Deliver<std::string>(&AsText, std::move(done)), handle);
}
std::future<std::string> AsyncClient::ExecuteRequest(const std::string& path, const std::string& postData,
                                                     TSendMethod method, RequestHandle* handle) {
  return Promised<std::string>(
      [&](AsyncCallback<std::string> done) { ExecuteRequest(path, postData, method, std::move(done), handle); });
}

}  // namespace zelsms
