// ZelSmsClass: the client of the Zel SMS gateway's public HTTP API for one account.
//
// Every operation is one HTTP exchange with the gateway, made on the caller's thread:
//  - the executor (ExecuteRequest) never throws; a failed exchange gives empty text, and
//    LastTransportError() says why;
//  - the integer and date-time operations raise ConvertError when the answer does not
//    convert, which is also how a failed exchange shows in them;
//  - the send and date-window operations raise ConvertError, before anything is sent, for a
//    date outside years 1 to 9999 (after rounding to the millisecond);
//  - the text operations give the gateway's answer unchanged (UTF-8).
//
// Threads: one client is used by one thread at a time. Different clients on different threads
// are safe, with connection reuse on as well (each keeps a connection of its own), and the
// regional settings may be replaced while other threads convert.
//
// By default every operation opens a connection of its own and closes it after;
// TransportOptions::reuseConnection keeps it, and TransportOptions::retry tries the queries
// again. A send or a reset is never sent twice by the client, either way.
//
// The gateway address is the one given to the constructor; for the constructors that take
// none, ZELSMS_GATEWAY_URL from the environment when set and not empty, read when the client
// is created, else the address built into the library. The password
// travels only in the request's parameters; it is never logged or put into an error text.
#pragma once

#include <cstdint>
#include <string>

// With this header comes everything a caller of the client needs: the error it raises, the
// date-time type and its conversions, the send method and the transport bounds.
#include "zelsms/ConvertError.h"
#include "zelsms/DateTime.h"
#include "zelsms/DateTimeText.h"
#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/Export.h"
#include "zelsms/FormEncoding.h"
#include "zelsms/IdList.h"
#include "zelsms/IntegerText.h"
#include "zelsms/RegionalSettings.h"
#include "zelsms/RequestHooks.h"
#include "zelsms/TransportFailure.h"
#include "zelsms/TransportOptions.h"
#include "zelsms/detail/KeptConnectionSlot.h"

namespace zelsms {

class ZELSMS_EXPORT ZelSmsClass {
 public:
  // Sends by GET.
  ZelSmsClass(std::string username, std::string password);
  ZelSmsClass(std::string username, std::string password, TSendMethod method);
  // Talks to the gateway at `gatewayAddress` (scheme, host and optional port, such as
  // "https://gateway.example:8443"; one trailing "/" is dropped), whatever the environment says.
  ZelSmsClass(std::string username, std::string password, TSendMethod method,
              std::string gatewayAddress);
  // Out of line, so that a program built against one release runs against the next: what a
  // copy or a move does with the kept connection stays inside the library. A copy starts
  // without a kept connection.
  ZelSmsClass(const ZelSmsClass& other);
  ZelSmsClass& operator=(const ZelSmsClass& other);
  ZelSmsClass(ZelSmsClass&& other) noexcept;
  ZelSmsClass& operator=(ZelSmsClass&& other) noexcept;
  ~ZelSmsClass();

  // One exchange: `path` is an absolute URL without a query, `postData` an encoded parameter
  // string. Get sends path?postData (path alone when postData is empty); Post sends postData
  // as the body. Gives the response body decoded as UTF-8, or empty text when anything
  // failed (including any status outside 2xx, and redirects, which are not followed).
  // Also makes `method` this client's send method for its later operations.
  [[nodiscard]] std::string ExecuteRequest(const std::string& path, const std::string& postData,
                                           TSendMethod method) noexcept;

  // Account queries.
  [[nodiscard]] std::int32_t GetCredit();
  [[nodiscard]] std::int32_t GetDiscountCredit();
  [[nodiscard]] TDateTime GetPanelExpireDate();
  [[nodiscard]] TDateTime GetServertime();

  // Sending. `numbers` is the recipients, comma separated; `sendOn` is written with its
  // local clock reading.
  std::string GroupSms(const std::string& senderNumber, const std::string& numbers,
                       TDateTime sendOn, std::int32_t sendType, const std::string& yourMessageIds,
                       const std::string& message);
  std::string PtpSms(const std::string& senderNumber, const std::string& numbers,
                     TDateTime sendOn, std::int32_t sendType, const std::string& yourMessageIds,
                     const std::string& message);

  // Received messages within [startDate, endDate].
  [[nodiscard]] std::string GetReceiveSms(TDateTime startDate, TDateTime endDate);
  // True exactly when the gateway answers "True".
  bool ResetReceiveSmsVisitedStatus(TDateTime startDate, TDateTime endDate);

  // Delivery states of the comma-separated gateway ids `zelIds` (JoinZelIds writes them).
  [[nodiscard]] std::string GetSmsDelivery(const std::string& zelIds);

  // Additions for callers and tests; the operations above do not depend on them.
  // Throws std::invalid_argument, naming the field, for a time-out that is not positive or a
  // zero body cap, and keeps the options it had.
  void SetTransportOptions(const TransportOptions& options);
  [[nodiscard]] const TransportOptions& GetTransportOptions() const { return _options; }
  // Why the last exchange failed; empty after one that succeeded. Never holds the password.
  [[nodiscard]] const std::string& LastTransportError() const { return _lastFailure.reason; }
  // The same as a value: its kind, the HTTP status and the gateway's Retry-After, if any.
  [[nodiscard]] const TransportFailure& LastTransportFailure() const { return _lastFailure; }
  // The address that operation URLs start with, without a trailing slash.
  [[nodiscard]] const std::string& GatewayAddress() const { return _gatewayAddress; }
  // The account's user name (the password is never given back).
  [[nodiscard]] const std::string& Username() const { return _username; }
  // Hooks called around every exchange of this client (RequestHooks.h). They must not throw:
  // an exception from one fails the exchange with the reason "a request hook failed".
  void SetRequestHooks(RequestHooks hooks) { _hooks = std::move(hooks); }

 private:
  std::string OperationUrl(const char* segment) const;
  std::string Credentials() const;
  std::string SendSms(const char* segment, const std::string& senderNumber,
                      const std::string& numbers, TDateTime sendOn, std::int32_t sendType,
                      const std::string& yourMessageIds, const std::string& message);
  // Whether an operation changes something at the gateway, which decides whether it may be
  // sent twice.
  enum class Changes { Nothing, Something };
  std::string DateWindowRequest(const char* segment, TDateTime startDate, TDateTime endDate, Changes changes);
  std::string Call(const char* segment, const std::string& ownParameters, Changes changes);
  std::string Exchange(const std::string& path, const std::string& postData, TSendMethod method,
                       bool mayRepeat) noexcept;
  void Fail(TransportFailureKind kind, const char* reason) noexcept;

  std::string _username;
  std::string _password;
  TSendMethod _method;

 public:
  // Declared for callers' use; the client itself never sets or reads them.
  std::string username;
  std::string password;

 private:
  std::string _gatewayAddress;
  TransportOptions _options;
  RequestHooks _hooks;
  TransportFailure _lastFailure;
  bool _lastAnswerStarted = false;  // some byte of the last exchange's answer arrived
  detail::KeptConnectionSlot _kept;
};

}  // namespace zelsms
