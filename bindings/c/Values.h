// The C forms of the C++ client's values: texts, dates, transport options and failures, and
// the typed answers, each built from the C++ value and given back through its free function.
#pragma once

#include <memory>
#include <string>

#include "zelsms.h"
#include "zelsms/AsyncOptions.h"
#include "zelsms/DateTime.h"
#include "zelsms/Enums.TSendMethod.h"
#include "zelsms/TransportFailure.h"
#include "zelsms/TransportOptions.h"

namespace zelsms::c {

// ZELSMS_EINVALID for a value that is neither ZELSMS_GET nor ZELSMS_POST.
[[nodiscard]] TSendMethod ToSendMethod(const zelsms_send_method& method);

// Raises ConvertError for a value outside years 1 to 9999, as IsoDateTime does.
void FillDate(zelsms_date& out, TDateTime value);

// A copy of `text` that the caller gives back with zelsms_string_dispose.
void FillString(zelsms_string& out, const std::string& text);

// The failure with its reason copied; `mayHaveReachedGateway` as the caller knows it.
void FillFailure(zelsms_transport_failure& out, const TransportFailure& failure, bool mayHaveReachedGateway);

// ZELSMS_EINVALID for a version this release does not know; the C++ client checks the ranges.
[[nodiscard]] TransportOptions ToTransportOptions(const zelsms_transport_options& options);
[[nodiscard]] AsyncOptions ToAsyncOptions(const zelsms_async_options& options);

// ZELSMS_ETRANSPORT with the failure's reason, for an operation whose C++ form gives empty
// text (or false) when its exchange failed.
void ThrowIfExchangeFailed(const TransportFailure& failure);

// The typed answers, read from the gateway's text (AnswerError when it cannot be).
struct SendResultDeleter {
  void operator()(zelsms_send_result* result) const noexcept { zelsms_send_result_free(result); }
};
struct ReceivedListDeleter {
  void operator()(zelsms_received_list* list) const noexcept { zelsms_received_list_free(list); }
};
struct DeliveryListDeleter {
  void operator()(zelsms_delivery_list* list) const noexcept { zelsms_delivery_list_free(list); }
};
using SendResultPtr = std::unique_ptr<zelsms_send_result, SendResultDeleter>;
using ReceivedListPtr = std::unique_ptr<zelsms_received_list, ReceivedListDeleter>;
using DeliveryListPtr = std::unique_ptr<zelsms_delivery_list, DeliveryListDeleter>;

[[nodiscard]] SendResultPtr ReadSendResult(std::string answer);
[[nodiscard]] ReceivedListPtr ReadReceivedList(const std::string& answer);
[[nodiscard]] DeliveryListPtr ReadDeliveryList(const std::string& answer);

}  // namespace zelsms::c
