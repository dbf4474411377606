/*
 * Sends the gateway operations over HTTP and turns the text that comes back into the caller's
 * result. The operations build their own parameters and go through Call, which puts the
 * credentials in front and decides whether a failed exchange is repeated; Exchange runs the hooks,
 * performs the request and records its outcome. ExecuteRequest enters at Exchange directly, so its
 * parameters must be complete. _lastFailure and _lastAnswerStarted describe the latest exchange,
 * and Call reads them right after it, so calls on one object must not overlap.
 */
#include "zelsms/Zelsms.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "GatewayAddress.h"
#include "HttpTransport.h"
#include "OperationRequests.h"
#include "RetryPolicy.h"
#include "Utf8.h"
#include "zelsms/DateTimeText.h"
#include "zelsms/FormEncoding.h"
#include "zelsms/IntegerText.h"

namespace zelsms {
namespace {

// A hook that throws fails its exchange with its own reason, told apart from allocation.
struct HookFailure {};

// Turns whatever the hook throws into HookFailure, so that Exchange reports even a hook's
// std::bad_alloc as a hook failure and not as its own lack of memory.
template <typename Hook>
bool CallHook(Hook hook) {
  try {
    return hook();
  } catch (...) {
    throw HookFailure{};
  }
}

}  // namespace

ZelSmsClass::ZelSmsClass(std::string username, std::string password)
    : ZelSmsClass(std::move(username), std::move(password), TSendMethod::Get) {}

ZelSmsClass::ZelSmsClass(std::string username, std::string password, TSendMethod method)
    : ZelSmsClass(std::move(username), std::move(password), method, detail::ResolveGatewayAddress()) {}

// The shorter constructors end here, so an address found by ResolveGatewayAddress is normalised
// just like one the caller gives.
ZelSmsClass::ZelSmsClass(std::string username, std::string password, TSendMethod method,
                         std::string gatewayAddress)
    : _username(std::move(username)),
      _password(std::move(password)),
      _method(method),
      _gatewayAddress(detail::NormaliseGatewayAddress(std::move(gatewayAddress))) {}

ZelSmsClass::ZelSmsClass(const ZelSmsClass&) = default;
ZelSmsClass& ZelSmsClass::operator=(const ZelSmsClass&) = default;
ZelSmsClass::ZelSmsClass(ZelSmsClass&&) noexcept = default;
ZelSmsClass& ZelSmsClass::operator=(ZelSmsClass&&) noexcept = default;
ZelSmsClass::~ZelSmsClass() = default;

// The checks come before the first change, so a rejected set of options leaves both the old
// options and the kept connection as they were.
void ZelSmsClass::SetTransportOptions(const TransportOptions& options) {
  // libcurl reads a zero time-out as "never", which would break the promise of bounded waits.
  if (options.connectTimeout.count() <= 0) {
    throw std::invalid_argument("TransportOptions::connectTimeout must be positive");
  }
  if (options.totalTimeout.count() <= 0) {
    throw std::invalid_argument("TransportOptions::totalTimeout must be positive");
  }
  if (options.maxResponseBytes == 0) {
    throw std::invalid_argument("TransportOptions::maxResponseBytes must be at least 1");
  }
  const RetryOptions& retry = options.retry;
  // Counts repeats, not exchanges: 0 means one exchange with no repeat, 10 allows up to 11
  // exchanges.
  if (retry.attempts < 0 || retry.attempts > 10) {
    throw std::invalid_argument("TransportOptions::retry.attempts must be from 0 to 10");
  }
  // Equal delays pass. Since baseDelay may not be negative, maxDelay cannot be either; a base of
  // 200 ms with a maximum of 100 ms is refused.
  if (retry.baseDelay.count() < 0 || retry.maxDelay < retry.baseDelay) {
    throw std::invalid_argument("TransportOptions::retry.maxDelay must be at least retry.baseDelay, itself not negative");
  }
  if (!options.reuseConnection) _kept.Reset();  // the connection goes with the choice
  _options = options;
}

std::string ZelSmsClass::ExecuteRequest(const std::string& path, const std::string& postData,
                                        TSendMethod method) noexcept {
  // The method stays in force afterwards: later operations on this object go through Call, which
  // sends with _method.
  _method = method;
  // What a caller sends directly may change something at the gateway: it is never repeated.
  return Exchange(path, postData, method, false);
}

std::string ZelSmsClass::Exchange(const std::string& path, const std::string& postData, TSendMethod method,
                                  bool mayRepeat) noexcept {
  try {
    RequestRecord record;
    // Built only when a hook is set; hooks get the parameters as WithPasswordHidden returns them,
    // not the raw postData.
    if (_hooks.beforeSend || _hooks.afterAnswer) record = {method, path, detail::WithPasswordHidden(postData)};
    if (_hooks.beforeSend && !CallHook([&] { return _hooks.beforeSend(record); })) {
      Fail(TransportFailureKind::Other, "held back before sending");
      return {};
    }
    const detail::HttpRequest request = detail::MakeHttpRequest(path, postData, method, _options, mayRepeat);
    detail::HttpResult result = detail::PerformRequest(request, _options.reuseConnection ? _kept.Get() : nullptr);
    // Stored before afterAnswer runs, because the hook is given its status and reason from
    // _lastFailure. If the hook then throws, Fail overwrites this outcome and the answer is
    // dropped, even when the request itself went through.
    _lastAnswerStarted = result.answerStarted;
    _lastFailure = {result.kind, static_cast<int>(result.status), result.retryAfter,
                    result.ok ? std::string() : detail::WithoutParameters(std::move(result.error), postData)};
    if (_hooks.afterAnswer) {
      CallHook([&] {
        _hooks.afterAnswer(record, _lastFailure.httpStatus, _lastFailure.reason);
        return true;
      });
    }
    // Checked only after the hook, so that afterAnswer hears of failed exchanges too.
    if (!result.ok) return {};
    std::string answer = detail::DecodeUtf8(result.body);
    detail::HideEchoedPassword(answer, postData);
    return answer;
  } catch (const HookFailure&) {
    Fail(TransportFailureKind::Other, "a request hook failed");
    return {};
  } catch (...) {
    // Only allocation can fail here; the executor's contract is empty text, never a throw.
    Fail(TransportFailureKind::Other, "out of memory");
    return {};
  }
}

// Replaces the whole recorded outcome, so that no status, retry time or answer flag of an earlier
// exchange survives beside the new kind.
void ZelSmsClass::Fail(TransportFailureKind kind, const char* reason) noexcept {
  _lastAnswerStarted = false;
  _lastFailure.kind = kind;
  _lastFailure.httpStatus = 0;
  _lastFailure.retryAfter.reset();
  // Copying the reason may allocate, and a throw out of a noexcept function ends the program.
  // Clearing needs no memory, and kind already marks the failure.
  try {
    _lastFailure.reason = reason;
  } catch (...) {
    _lastFailure.reason.clear();
  }
}

std::string ZelSmsClass::OperationUrl(const char* segment) const {
  return detail::OperationUrl(_gatewayAddress, segment);
}

std::string ZelSmsClass::Credentials() const {
  return detail::CredentialParameters(_username, _password);
}

std::string ZelSmsClass::Call(const char* segment, const std::string& ownParameters, Changes changes) {
  const std::string url = OperationUrl(segment);
  const std::string postData = Credentials() + ownParameters;
  // A lost answer does not tell whether the gateway acted, so a changing operation gets a single
  // exchange whatever the retry options say.
  if (changes == Changes::Something) return Exchange(url, postData, _method, false);
  for (int retry = 0;; ++retry) {
    std::string answer = Exchange(url, postData, _method, true);
    const bool failed = _lastFailure.kind != TransportFailureKind::None;
    // With attempts at 2, exchanges can run at retry 0, 1 and 2, and the last returns whatever its
    // outcome; the waits between them use retry 0 and 1.
    if (!failed || retry >= _options.retry.attempts || !detail::Retryable(_lastFailure, _lastAnswerStarted)) {
      return answer;
    }
    std::this_thread::sleep_for(detail::RetryDelay(_options.retry, retry, _lastFailure));
  }
}

std::int32_t ZelSmsClass::GetCredit() { return StrToInt(Call(detail::kGetCreditSegment, {}, Changes::Nothing)); }

std::int32_t ZelSmsClass::GetDiscountCredit() {
  return StrToInt(Call(detail::kGetDiscountCreditSegment, {}, Changes::Nothing));
}

TDateTime ZelSmsClass::GetPanelExpireDate() {
  return StrToDateTime(Call(detail::kGetPanelExpireDateSegment, {}, Changes::Nothing));
}

TDateTime ZelSmsClass::GetServertime() {
  return StrToDateTime(Call(detail::kGetServerTimeSegment, {}, Changes::Nothing));
}

// GroupSms and PtpSms differ only in the segment. Changes::Something means a failed send is not
// repeated here, so sending again is up to the caller.
std::string ZelSmsClass::SendSms(const char* segment, const std::string& senderNumber,
                                 const std::string& numbers, TDateTime sendOn,
                                 std::int32_t sendType, const std::string& yourMessageIds,
                                 const std::string& message) {
  return Call(segment, detail::SendParameters(senderNumber, numbers, sendOn, sendType, yourMessageIds, message),
              Changes::Something);
}

std::string ZelSmsClass::GroupSms(const std::string& senderNumber, const std::string& numbers,
                                  TDateTime sendOn, std::int32_t sendType,
                                  const std::string& yourMessageIds, const std::string& message) {
  return SendSms(detail::kGroupSmsSegment, senderNumber, numbers, sendOn, sendType, yourMessageIds, message);
}

std::string ZelSmsClass::PtpSms(const std::string& senderNumber, const std::string& numbers,
                                TDateTime sendOn, std::int32_t sendType,
                                const std::string& yourMessageIds, const std::string& message) {
  return SendSms(detail::kPtpSmsSegment, senderNumber, numbers, sendOn, sendType, yourMessageIds, message);
}

std::string ZelSmsClass::DateWindowRequest(const char* segment, TDateTime startDate, TDateTime endDate,
                                           Changes changes) {
  return Call(segment, detail::DateWindowParameters(startDate, endDate), changes);
}

std::string ZelSmsClass::GetReceiveSms(TDateTime startDate, TDateTime endDate) {
  return DateWindowRequest(detail::kGetReceiveSmsSegment, startDate, endDate, Changes::Nothing);
}

// Only the exact text "True" counts, so a failed exchange, whose answer is empty, gives false.
bool ZelSmsClass::ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate) {
  return DateWindowRequest(detail::kResetReceiveSmsVisitedStatusSegment, startDate, endDate,
                           Changes::Something) == "True";
}

std::string ZelSmsClass::GetSmsDelivery(const std::string& zelIds) {
  return Call(detail::kGetSmsDeliverySegment, detail::DeliveryParameters(zelIds), Changes::Nothing);
}

}  // namespace zelsms
