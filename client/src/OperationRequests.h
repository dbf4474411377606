// How each operation's request is put together: its URL, its parameter string and whether it
// may be sent twice. The blocking and the non-blocking client both build their requests here,
// so that the gateway sees the same bytes from either.
#pragma once

#include <cstdint>
#include <string>

#include "HttpTransport.h"
#include "zelsms/DateTime.h"
#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/TransportOptions.h"

namespace zelsms::detail {

// The path segments of the operations, spelled as the gateway spells them.
inline constexpr const char* kGetCreditSegment = "getCredit";
inline constexpr const char* kGetDiscountCreditSegment = "GetDiscountCredit";
inline constexpr const char* kGetPanelExpireDateSegment = "GetPanelExpireDate";
inline constexpr const char* kGetServerTimeSegment = "GetServerTime";
inline constexpr const char* kGroupSmsSegment = "GroupSms";
inline constexpr const char* kPtpSmsSegment = "PtpSms";
inline constexpr const char* kGetReceiveSmsSegment = "GetReceiveSms";
inline constexpr const char* kResetReceiveSmsVisitedStatusSegment = "resetReceiveSmsVisitedStatus";
inline constexpr const char* kGetSmsDeliverySegment = "GetSmsDelivery";

// "&key=value", the value form-encoded.
[[nodiscard]] std::string Pair(const char* key, const std::string& value);

// The address an operation is sent to.
[[nodiscard]] std::string OperationUrl(const std::string& gatewayAddress, const char* segment);

// The parameters every operation starts with.
[[nodiscard]] std::string CredentialParameters(const std::string& username, const std::string& password);

// The parameters after the credentials of a send, a date window and a delivery query.
[[nodiscard]] std::string SendParameters(const std::string& senderNumber, const std::string& numbers,
                                         TDateTime sendOn, std::int32_t sendType,
                                         const std::string& yourMessageIds, const std::string& message);
[[nodiscard]] std::string DateWindowParameters(TDateTime startDate, TDateTime endDate);
[[nodiscard]] std::string DeliveryParameters(const std::string& zelIds);

// The exchange for `path` and `postData`: the parameters in the query of a GET, in the body of
// a POST. `mayRepeat` is false for a request that changes something at the gateway.
[[nodiscard]] HttpRequest MakeHttpRequest(std::string path, std::string postData,
                                          TSendMethod method, const TransportOptions& options, bool mayRepeat);

// The parameter string as hooks may see it: the value of every "password" pair written "***".
[[nodiscard]] std::string WithPasswordHidden(const std::string& postData);

// Transport errors come from libcurl's own texts; none is known to quote the URL, but the
// query of a GET holds the password, so this makes sure it can never reach the reason.
[[nodiscard]] std::string WithoutParameters(std::string reason, const std::string& postData);

}  // namespace zelsms::detail
