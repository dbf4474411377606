// zelsms_async and zelsms_request: the non-blocking client, an AsyncClient behind a C handle,
// whose C++ callbacks become one C callback that receives a zelsms_completion.
#include <memory>
#include <string>
#include <utility>

#include "Boundary.h"
#include "GatewayAddress.h"
#include "Values.h"
#include "zelsms/AsyncClient.h"

// Lets C code start gateway requests without waiting for them. Each zelsms_async_ request function
// goes through StartRequest, which gives the C++ client a callback made by Completer; when the
// request ends, that callback runs Complete, which converts the result or the error into one
// zelsms_completion and calls the C function. Errors found while starting come back as the return
// code through Boundary, and later ones come in the completion's result. The optional
// zelsms_request is a separate heap object for cancelling or querying a request, and the caller
// frees it.
struct zelsms_async {
  explicit zelsms_async(std::unique_ptr<zelsms::AsyncClient> client) : cpp(std::move(client)) {}
  std::unique_ptr<zelsms::AsyncClient> cpp;
};

// Allocated on the heap before the request starts, because the C++ client is given the address of
// this handle to bind. Complete does not use this object: it reads the handle that the client
// passes to the callback.
struct zelsms_request {
  zelsms::RequestHandle handle;
};

namespace {

using zelsms::c::Boundary;
using zelsms::c::OrEmpty;
using zelsms::c::Required;

// What a completion points at, kept until its callback returns.
struct CompletionStore {
  // Backs completion.error, which is a bare pointer into this string.
  std::string error;
  // Backs failure.reason and is also the message of the errors thrown for a failed exchange or a
  // cancelled request, so it is set before either can be thrown.
  std::string reason;
  // At most one of these three owners is filled, chosen by the operation. The completion holds
  // only the raw pointer, so a C callback that wants the data later must copy it before it
  // returns.
  zelsms::c::SendResultPtr sendResult;
  zelsms::c::ReceivedListPtr received;
  zelsms::c::DeliveryListPtr delivery;
  std::string text;
};

// The overload follows the T of the AsyncResult. The number and date forms do not look at the
// failure record, so an error reaches Complete from them only as an exception, from result.Get()
// or from the conversion.
void Answer(zelsms_completion& c, CompletionStore&, std::int32_t value) { c.credit = value; }
void Answer(zelsms_completion& c, CompletionStore&, zelsms::TDateTime value) { zelsms::c::FillDate(c.date, value); }
// The reset and the texts fail as their blocking forms do when the exchange failed.
void ThrowIfExchangeFailed(const zelsms_completion& c, const CompletionStore& store) {
  if (c.failure.kind != ZELSMS_FAILURE_NONE) throw zelsms::c::CError(ZELSMS_ETRANSPORT, store.reason);
}
// False has two meanings, told apart by the failure kind: with ZELSMS_FAILURE_NONE it is the
// answer itself and the result stays ZELSMS_OK; with any other kind it becomes ZELSMS_ETRANSPORT.
void Answer(zelsms_completion& c, CompletionStore& store, bool value) {
  if (!value) ThrowIfExchangeFailed(c, store);
  c.reset = value;
}
// One C++ type serves several operations, so c.operation, set before this is called, decides how
// the text is read. An empty text with a recorded failure throws ZELSMS_ETRANSPORT; an empty text
// without one goes on to the reader like any other answer.
void Answer(zelsms_completion& c, CompletionStore& store, std::string value) {
  if (value.empty()) ThrowIfExchangeFailed(c, store);
  switch (c.operation) {
    case ZELSMS_OP_GROUP_SMS:
    case ZELSMS_OP_PTP_SMS:
      store.sendResult = zelsms::c::ReadSendResult(std::move(value));
      c.send_result = store.sendResult.get();
      return;
    case ZELSMS_OP_GET_RECEIVE_SMS:
      store.received = zelsms::c::ReadReceivedList(value);
      c.received = store.received.get();
      return;
    case ZELSMS_OP_GET_SMS_DELIVERY:
      store.delivery = zelsms::c::ReadDeliveryList(value);
      c.delivery = store.delivery.get();
      return;
    default:
      // The text is moved into the store before its address is taken, since value is destroyed on
      // return and a pointer into it would dangle. The size goes along, so the text need not end
      // at its first zero byte.
      store.text = std::move(value);
      c.text = zelsms_string{store.text.data(), store.text.size()};
      return;
  }
}

// A failed request carries no answer.
void ClearAnswer(zelsms_completion& c) noexcept {
  // Only the answer fields are reset. The operation, the cancelled flag and the failure record
  // stay, so the callback can still see why the request failed and whether it may have reached the
  // gateway.
  c.credit = 0;
  c.date = zelsms_date{};
  c.send_result = nullptr;
  c.received = nullptr;
  c.reset = false;
  c.delivery = nullptr;
  c.text = zelsms_string{nullptr, 0};
}

// Builds the completion of one request and hands it to the C callback. Nothing escapes: an
// error while building it (out of memory) is what the callback receives.
template <typename T>
void Complete(zelsms_operation operation, zelsms_completion_cb callback, void* payload,
              const zelsms::AsyncResult<T>& result, const zelsms::RequestHandle& handle) noexcept {
  // The error and reason pointers start at empty literals, so they are not null even when an
  // exception comes before the real texts are stored. The const_cast only fits the field's type:
  // the callback must not write through reason.
  zelsms_completion completion{};
  completion.operation = operation;
  completion.error = "";
  completion.failure.reason = const_cast<char*>("");
  CompletionStore store;
  int code = ZELSMS_OK;
  try {
    // The failure record is filled before Answer runs, because ThrowIfExchangeFailed reads both
    // its kind and store.reason.
    const zelsms::TransportFailure failure = handle.Failure();
    store.reason = failure.reason;
    completion.failure.kind = static_cast<zelsms_failure_kind>(failure.kind);
    completion.failure.http_status = failure.httpStatus;
    completion.failure.has_retry_after = failure.retryAfter.has_value();
    // Zero seconds is ambiguous without has_retry_after: a given wait of 0 yields true and 0, no
    // given wait yields false and 0.
    completion.failure.retry_after_seconds = failure.retryAfter ? static_cast<int64_t>(failure.retryAfter->count()) : 0;
    completion.failure.may_have_reached_gateway = handle.MayHaveReachedGateway();
    completion.failure.reason = store.reason.data();
    completion.cancelled = handle.Cancelled();
    // Checked before result.Get(), so a cancelled request is reported as ZELSMS_ECANCELLED even if
    // an answer had arrived, and that answer is not delivered.
    if (completion.cancelled) throw zelsms::c::CError(ZELSMS_ECANCELLED, store.reason);
    Answer(completion, store, result.Get());
  } catch (...) {
    // Every exception from the block above ends here as a code and a message. The message is moved
    // into the store first, so that c_str() stays valid during the callback.
    zelsms::c::Classified failure = zelsms::c::Classify(std::current_exception());
    code = failure.code;
    store.error = std::move(failure.message);
    ClearAnswer(completion);
    completion.error = store.error.c_str();
  }
  completion.result = code;
  // Called outside the try block, so it runs once whether or not the request succeeded. An
  // exception leaving the callback would end the process, as this function is noexcept.
  callback(&completion, payload);
}

template <typename T>
zelsms::AsyncCallback<T> Completer(zelsms_operation operation, zelsms_completion_cb callback, void* payload) {
  // Captures by value, since the callback can run after the starting C function has returned. The
  // payload is only a pointer, so what it points at must live until the callback has run.
  return [operation, callback, payload](zelsms::AsyncResult<T> result, const zelsms::RequestHandle& handle) {
    Complete(operation, callback, payload, result, handle);
  };
}

// Starts one request: `start` gets the C++ callback and the handle to bind, if one was asked for.
template <typename T, typename Start>
int StartRequest(zelsms_request** outRequest, zelsms_async* client, zelsms_operation operation,
                 zelsms_completion_cb callback, void* payload, Start start) {
  // The caller's pointer is nulled before the checks, so a failed start leaves null there. The
  // request object is allocated before start, so running out of memory for it sends nothing, and
  // if start throws, the unique_ptr frees it. The pointer is handed over only after start returns:
  // a callback that runs sooner still finds null in *outRequest and should not rely on it.
  return Boundary([&] {
    if (outRequest != nullptr) *outRequest = nullptr;
    Required(client, "client");
    Required(callback, "callback");
    std::unique_ptr<zelsms_request> request = outRequest != nullptr ? std::make_unique<zelsms_request>() : nullptr;
    start(*client->cpp, Completer<T>(operation, callback, payload), request ? &request->handle : nullptr);
    if (outRequest != nullptr) *outRequest = request.release();
  });
}


using Client = zelsms::AsyncClient;
using Handle = zelsms::RequestHandle*;

}  // namespace

extern "C" {

int zelsms_async_new(zelsms_async** out, const char* username, const char* password, zelsms_send_method method,
                     const char* gateway_address, const zelsms_async_options* options) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    // The method and the options are converted before the client is built, and *out, nulled first,
    // is set only once everything has succeeded.
    const zelsms::TSendMethod sendMethod = zelsms::c::ToSendMethod(method);
    const zelsms::AsyncOptions converted =
        options != nullptr ? zelsms::c::ToAsyncOptions(*options) : zelsms::AsyncOptions{};
    // Only a null address falls back to ResolveGatewayAddress; an empty string is passed on as it
    // is.
    std::string address = gateway_address != nullptr ? std::string(gateway_address)
                                                     : zelsms::detail::ResolveGatewayAddress();
    auto client = std::make_unique<zelsms_async>(std::make_unique<zelsms::AsyncClient>(
        Required(username, "username"), Required(password, "password"), sendMethod, std::move(address), converted));
    *out = client.release();
  });
}

// Null is accepted and does nothing, as with the other free function.
void zelsms_async_free(zelsms_async* client) { std::unique_ptr<zelsms_async> owned(client); }

int zelsms_async_gateway_address(zelsms_string* out, const zelsms_async* client) {
  return Boundary([&] {
    *Required(out, "out") = zelsms_string{nullptr, 0};
    zelsms::c::FillString(*out, Required(client, "client")->cpp->GatewayAddress());
  });
}

int zelsms_async_get_credit(zelsms_request** out_request, zelsms_async* client, zelsms_completion_cb callback,
                            void* payload) {
  return StartRequest<std::int32_t>(
      out_request, client, ZELSMS_OP_GET_CREDIT, callback, payload,
      [](Client& cpp, auto done, Handle handle) { cpp.GetCredit(std::move(done), handle); });
}

int zelsms_async_get_discount_credit(zelsms_request** out_request, zelsms_async* client,
                                     zelsms_completion_cb callback, void* payload) {
  return StartRequest<std::int32_t>(
      out_request, client, ZELSMS_OP_GET_DISCOUNT_CREDIT, callback, payload,
      [](Client& cpp, auto done, Handle handle) { cpp.GetDiscountCredit(std::move(done), handle); });
}

int zelsms_async_get_panel_expire_date(zelsms_request** out_request, zelsms_async* client,
                                       zelsms_completion_cb callback, void* payload) {
  return StartRequest<zelsms::TDateTime>(
      out_request, client, ZELSMS_OP_GET_PANEL_EXPIRE_DATE, callback, payload,
      [](Client& cpp, auto done, Handle handle) { cpp.GetPanelExpireDate(std::move(done), handle); });
}

int zelsms_async_get_servertime(zelsms_request** out_request, zelsms_async* client, zelsms_completion_cb callback,
                                void* payload) {
  return StartRequest<zelsms::TDateTime>(
      out_request, client, ZELSMS_OP_GET_SERVERTIME, callback, payload,
      [](Client& cpp, auto done, Handle handle) { cpp.GetServertime(std::move(done), handle); });
}

int zelsms_async_group_sms(zelsms_request** out_request, zelsms_async* client, const char* sender_number,
                           const char* numbers, double send_on, int32_t send_type, const char* your_message_ids,
                           const char* message, zelsms_completion_cb callback, void* payload) {
  // Capturing by reference is sound because StartRequest calls this lambda before it returns,
  // while the C arguments still exist. The checks inside it run within Boundary, so a missing
  // argument comes back as the return code. Only your_message_ids may be null, and then counts as
  // empty.
  return StartRequest<std::string>(out_request, client, ZELSMS_OP_GROUP_SMS, callback, payload,
                                   [&](Client& cpp, auto done, Handle handle) {
                                     cpp.GroupSms(Required(sender_number, "sender_number"),
                                                  Required(numbers, "numbers"), send_on, send_type,
                                                  OrEmpty(your_message_ids), Required(message, "message"),
                                                  std::move(done), handle);
                                   });
}

int zelsms_async_ptp_sms(zelsms_request** out_request, zelsms_async* client, const char* sender_number,
                         const char* numbers, double send_on, int32_t send_type, const char* your_message_ids,
                         const char* message, zelsms_completion_cb callback, void* payload) {
  return StartRequest<std::string>(out_request, client, ZELSMS_OP_PTP_SMS, callback, payload,
                                   [&](Client& cpp, auto done, Handle handle) {
                                     cpp.PtpSms(Required(sender_number, "sender_number"), Required(numbers, "numbers"),
                                                send_on, send_type, OrEmpty(your_message_ids),
                                                Required(message, "message"), std::move(done), handle);
                                   });
}

int zelsms_async_get_receive_sms(zelsms_request** out_request, zelsms_async* client, double start_date,
                                 double end_date, zelsms_completion_cb callback, void* payload) {
  return StartRequest<std::string>(out_request, client, ZELSMS_OP_GET_RECEIVE_SMS, callback, payload,
                                   [&](Client& cpp, auto done, Handle handle) {
                                     cpp.GetReceiveSms(start_date, end_date, std::move(done), handle);
                                   });
}

int zelsms_async_reset_receive_sms_visited_status(zelsms_request** out_request, zelsms_async* client,
                                                  double start_date, double end_date, zelsms_completion_cb callback,
                                                  void* payload) {
  return StartRequest<bool>(out_request, client, ZELSMS_OP_RESET_RECEIVE_SMS_VISITED_STATUS, callback, payload,
                            [&](Client& cpp, auto done, Handle handle) {
                              cpp.ResetReceiveSmsVisitedStatus(start_date, end_date, std::move(done), handle);
                            });
}

int zelsms_async_get_sms_delivery(zelsms_request** out_request, zelsms_async* client, const char* zel_ids,
                                  zelsms_completion_cb callback, void* payload) {
  return StartRequest<std::string>(out_request, client, ZELSMS_OP_GET_SMS_DELIVERY, callback, payload,
                                   [&](Client& cpp, auto done, Handle handle) {
                                     cpp.GetSmsDelivery(Required(zel_ids, "zel_ids"), std::move(done), handle);
                                   });
}

int zelsms_async_execute_request(zelsms_request** out_request, zelsms_async* client, const char* path,
                                 const char* post_data, zelsms_send_method method, zelsms_completion_cb callback,
                                 void* payload) {
  // The answer takes the default branch of the string Answer and arrives unparsed in
  // completion.text. A null post_data is sent on as an empty string.
  return StartRequest<std::string>(out_request, client, ZELSMS_OP_EXECUTE_REQUEST, callback, payload,
                                   [&](Client& cpp, auto done, Handle handle) {
                                     cpp.ExecuteRequest(Required(path, "path"), OrEmpty(post_data),
                                                        zelsms::c::ToSendMethod(method), std::move(done), handle);
                                   });
}

int zelsms_request_cancel(const zelsms_request* request) {
  // The callback is still what reports the outcome: Complete looks at Cancelled() when the request
  // ends.
  return Boundary([&] { Required(request, "request")->handle.Cancel(); });
}

int zelsms_request_done(bool* out, const zelsms_request* request) {
  return Boundary([&] {
    *Required(out, "out") = false;
    *out = Required(request, "request")->handle.Done();
  });
}

int zelsms_request_failure(zelsms_transport_failure* out, const zelsms_request* request) {
  return Boundary([&] {
    *Required(out, "out") = zelsms_transport_failure{};
    const zelsms::RequestHandle& handle = Required(request, "request")->handle;
    // Whether the request may have reached the gateway is asked of the handle separately, as it is
    // not part of the TransportFailure.
    zelsms::c::FillFailure(*out, handle.Failure(), handle.MayHaveReachedGateway());
  });
}

// Destroys the handle object without calling Cancel() here; a caller who wants the request stopped
// calls zelsms_request_cancel first.
void zelsms_request_free(zelsms_request* request) { std::unique_ptr<zelsms_request> owned(request); }

}  // extern "C"
