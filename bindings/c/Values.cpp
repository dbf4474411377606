/*
 * Converts between the C structs and the library's C++ values, in both directions. Incoming
 * options and enumerations are checked before they are cast, and bad ones throw a CError for
 * Boundary to turn into a code. Parsed answers live in heap boxes derived from the C structs: a
 * read function fills a box and passes it on as its C base, and the matching free function casts
 * back to the box and deletes it. Single texts leave as new[] copies, which the dispose functions
 * release.
 */
#include "Values.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "Boundary.h"
#include "zelsms/Answers.h"
#include "zelsms/IsoDateTime.h"
#include "zelsms/MessageLength.h"
#include "zelsms/Model.h"
#include "zelsms/SendOutcome.h"

namespace zelsms::c {
namespace {

// A NUL-terminated copy that the C side holds as a plain pointer; released by TakeBack.
char* CopyText(const std::string& text) {
  // One byte more than the text for the terminator: "OK" takes 3 bytes, and an empty text still
  // gets a 1-byte buffer, so the result is not null. A text with a NUL inside is copied whole, but
  // strlen would stop early on it.
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy.release();
}

// The array form of unique_ptr matches the new[] in CopyText; a null pointer is accepted and does
// nothing.
void TakeBack(char* text) noexcept { std::unique_ptr<char[]> owned(text); }

// A name lookup's text, "" for a value that names nothing.
const char* NameOrEmpty(const char* text) noexcept { return text == nullptr ? "" : text; }

zelsms_send_outcome ToC(SendOutcome outcome) noexcept {
  switch (outcome) {
    case SendOutcome::Sent:
      return ZELSMS_OUTCOME_SENT;
    case SendOutcome::Deferred:
      return ZELSMS_OUTCOME_DEFERRED;
    case SendOutcome::Refused:
      break;
  }
  // Reached for Refused and also for a value outside the enumerators, so an outcome that is not
  // recognised is never reported as sent.
  return ZELSMS_OUTCOME_REFUSED;
}

// Each answer's C view points into the C++ values kept beside it, which never change after
// the view is built.
struct SendResultBox : zelsms_send_result {
  // Value-initialising the C base sets its pointers to null and its numbers to zero until
  // ReadSendResult fills them.
  SendResultBox() : zelsms_send_result{} {}
  std::string answerText;
  ReturnSmsResult model;
};

// The views hold pointers into the strings of models, so models must live as long as the box and
// must not grow or be reordered once the views exist.
struct ReceivedListBox : zelsms_received_list {
  ReceivedListBox() : zelsms_received_list{} {}
  std::vector<GetReceiveSmsModel> models;
  std::vector<zelsms_received_message> views;
};

// Keeps no parsed states, unlike ReceivedListBox: a view here copies the number and flag, and its
// name does not point into the parsed data.
struct DeliveryListBox : zelsms_delivery_list {
  DeliveryListBox() : zelsms_delivery_list{} {}
  std::vector<zelsms_delivery_state> views;
};

void CheckVersion(unsigned int version, unsigned int known, const char* type) {
  // Only an exact match passes. A lower version is refused like a higher one, because the struct's
  // layout is known for this version alone.
  if (version != known)
    throw CError(ZELSMS_EINVALID, std::string(type) + ".version " + std::to_string(version) +
                                      " is not one this library knows (" + std::to_string(known) + ")");
}

}  // namespace

TSendMethod ToSendMethod(const zelsms_send_method& method) {
  const int raw = RawValue(method);
  if (raw != ZELSMS_GET && raw != ZELSMS_POST)
    throw CError(ZELSMS_EINVALID, "method " + std::to_string(raw) + " is neither ZELSMS_GET nor ZELSMS_POST");
  // The cast carries the number over unchanged, so the C and C++ enumerators must keep equal
  // values.
  return static_cast<TSendMethod>(raw);
}

void FillDate(zelsms_date& out, TDateTime value) {
  const std::string iso = IsoDateTime(value);
  // Uses >= because the terminator needs a place too: in a 24-byte array a 23-character text would
  // fit and a 24-character one would throw. Nothing is written to out before this test, so a
  // failure leaves the old date intact.
  if (iso.size() >= sizeof out.iso) throw CError(ZELSMS_ECONVERT, "'" + iso + "' does not fit a zelsms_date");
  out.tdatetime = value;
  std::memcpy(out.iso, iso.c_str(), iso.size() + 1);
}

void FillString(zelsms_string& out, const std::string& text) {
  // The copy comes first because it can throw; out is then unchanged. A pointer already in out is
  // overwritten, not released.
  out.ptr = CopyText(text);
  out.size = text.size();
}

void FillFailure(zelsms_transport_failure& out, const TransportFailure& failure, bool mayHaveReachedGateway) {
  // Filled in a local struct and assigned at the end, so running out of memory in CopyText leaves
  // out untouched. CopyText is also the last step that can throw, so its buffer cannot leak.
  zelsms_transport_failure filled{};
  filled.kind = static_cast<zelsms_failure_kind>(failure.kind);
  filled.http_status = failure.httpStatus;
  // Distinguishes a stated wait of 0 from no stated wait, as both give retry_after_seconds 0.
  filled.has_retry_after = failure.retryAfter.has_value();
  filled.retry_after_seconds = failure.retryAfter ? static_cast<int64_t>(failure.retryAfter->count()) : 0;
  filled.may_have_reached_gateway = mayHaveReachedGateway;
  filled.reason = CopyText(failure.reason);
  out = filled;
}

TransportOptions ToTransportOptions(const zelsms_transport_options& options) {
  // Checked before the other fields, whose meaning depends on the version.
  CheckVersion(options.version, ZELSMS_TRANSPORT_OPTIONS_VERSION, "zelsms_transport_options");
  // Guards the narrowing cast below. Where size_t has 32 bits, 5000000000 would otherwise be cut
  // to 705032704 without notice.
  if (options.max_response_bytes > std::numeric_limits<std::size_t>::max())
    throw CError(ZELSMS_EINVALID, "maxResponseBytes is beyond what this machine can address");
  TransportOptions converted;
  converted.connectTimeout = std::chrono::milliseconds(options.connect_timeout_ms);
  converted.totalTimeout = std::chrono::milliseconds(options.total_timeout_ms);
  converted.maxResponseBytes = static_cast<std::size_t>(options.max_response_bytes);
  converted.caFile = c::OrEmpty(options.ca_file);
  converted.reuseConnection = options.reuse_connection;
  converted.retry.attempts = options.retry_attempts;
  converted.retry.baseDelay = std::chrono::milliseconds(options.retry_base_delay_ms);
  converted.retry.maxDelay = std::chrono::milliseconds(options.retry_max_delay_ms);
  return converted;
}

AsyncOptions ToAsyncOptions(const zelsms_async_options& options) {
  CheckVersion(options.version, ZELSMS_ASYNC_OPTIONS_VERSION, "zelsms_async_options");
  constexpr auto kLargest = std::numeric_limits<std::size_t>::max();
  if (options.max_in_flight > kLargest || options.max_connections > kLargest || options.max_queued > kLargest)
    throw CError(ZELSMS_EINVALID, "a bound of zelsms_async_options is beyond what this machine can address");
  AsyncOptions converted;
  // The nested transport options carry a version of their own, checked in ToTransportOptions, so a
  // caller must set both.
  converted.transport = ToTransportOptions(options.transport);
  converted.maxInFlight = static_cast<std::size_t>(options.max_in_flight);
  converted.maxConnections = static_cast<std::size_t>(options.max_connections);
  converted.maxQueued = static_cast<std::size_t>(options.max_queued);
  return converted;
}

void ThrowIfExchangeFailed(const TransportFailure& failure) {
  // Relies on the kind, not the reason, to tell whether the exchange failed; the reason becomes
  // the caller's error text.
  if (failure.kind != TransportFailureKind::None) throw CError(ZELSMS_ETRANSPORT, failure.reason);
}

SendResultPtr ReadSendResult(std::string answer) {
  auto box = std::make_unique<SendResultBox>();
  // Stored before parsing so that the box owns the raw text that the answer field will point to.
  // If parsing throws, the unique_ptr frees the box.
  box->answerText = std::move(answer);
  box->model = ParseSendResult(box->answerText);
  const ReturnSmsResult& model = box->model;
  box->status = static_cast<uint8_t>(model.Status);
  box->status_name = NameOrEmpty(Name(model.Status));
  box->outcome = ToC(SendOutcomeOf(model.Status));
  // Pointers are taken once the model has its final place in the box. Taken from a model that is
  // moved afterwards they could dangle, since a short string keeps its characters inside the
  // object.
  box->id = model.Id.c_str();
  box->warning_message = model.WarningMessage.c_str();
  box->zel_ids = model.ZelIds.data();
  // With no ids, zel_ids may be null, so readers must go by the count.
  box->zel_id_count = model.ZelIds.size();
  box->answer = box->answerText.c_str();
  return SendResultPtr(box.release());
}

ReceivedListPtr ReadReceivedList(const std::string& answer) {
  auto box = std::make_unique<ReceivedListBox>();
  box->models = ParseReceivedMessages(answer);
  box->views.reserve(box->models.size());
  for (const GetReceiveSmsModel& model : box->models) {
    zelsms_received_message view{};
    view.message = model.Message.c_str();
    view.sender_number = model.SenderNumber;
    view.receive_number = model.ReceiveNumber.c_str();
    view.id = model.Id;
    // One date that does not fit makes the whole list fail; the caller does not get a partial
    // list.
    FillDate(view.receive_date, model.ReceiveDate);
    view.is_relayed = model.IsRelayed;
    box->views.push_back(view);
  }
  // Taken after the last push_back, because growth of the vector could move the array.
  box->messages = box->views.data();
  box->count = box->views.size();
  return ReceivedListPtr(box.release());
}

DeliveryListPtr ReadDeliveryList(const std::string& answer) {
  auto box = std::make_unique<DeliveryListBox>();
  const std::vector<DeliveryState> states = ParseDeliveryStates(answer);
  box->views.reserve(states.size());
  for (const DeliveryState& state : states) {
    zelsms_delivery_state view{};
    // The number is kept even when it matches no known status; such an entry has known false and
    // the name "", so the caller can still see what the gateway sent.
    view.value = state.value;
    view.known = state.status.has_value();
    view.name = state.status ? NameOrEmpty(Name(*state.status)) : "";
    box->views.push_back(view);
  }
  box->states = box->views.data();
  box->count = box->views.size();
  return DeliveryListPtr(box.release());
}

}  // namespace zelsms::c

using zelsms::c::Boundary;
using zelsms::c::Required;

extern "C" {

const char* zelsms_version(void) { return ZELSMS_VERSION_TEXT; }

void zelsms_string_dispose(zelsms_string* text) {
  if (text == nullptr) return;
  zelsms::c::TakeBack(text->ptr);
  // Clearing the pointer makes a second dispose of the same struct harmless, but other copies of
  // the struct still hold the released address.
  text->ptr = nullptr;
  text->size = 0;
}

void zelsms_transport_failure_dispose(zelsms_transport_failure* failure) {
  if (failure == nullptr) return;
  zelsms::c::TakeBack(failure->reason);
  *failure = zelsms_transport_failure{};
}

void zelsms_send_result_free(zelsms_send_result* result) {
  // The C base has no virtual destructor, so the delete has to go through the box type for its
  // strings and vectors to be destroyed. That holds only for pointers that came from
  // ReadSendResult.
  std::unique_ptr<zelsms::c::SendResultBox> owned(static_cast<zelsms::c::SendResultBox*>(result));
}

void zelsms_received_list_free(zelsms_received_list* list) {
  // Also ends the life of the texts in the list: a zelsms_received_message copied out by the
  // caller keeps pointers that are no longer valid.
  std::unique_ptr<zelsms::c::ReceivedListBox> owned(static_cast<zelsms::c::ReceivedListBox*>(list));
}

void zelsms_delivery_list_free(zelsms_delivery_list* list) {
  std::unique_ptr<zelsms::c::DeliveryListBox> owned(static_cast<zelsms::c::DeliveryListBox*>(list));
}

const char* zelsms_sms_return_name(uint8_t value) {
  // A value without a name gives "", not NULL, so the result can be printed without a test.
  return zelsms::c::NameOrEmpty(zelsms::Name(static_cast<zelsms::TSmsReturn>(value)));
}
const char* zelsms_sms_return_description(uint8_t value) {
  return zelsms::c::NameOrEmpty(zelsms::Describe(static_cast<zelsms::TSmsReturn>(value)));
}
const char* zelsms_sms_status_name(uint8_t value) {
  return zelsms::c::NameOrEmpty(zelsms::Name(static_cast<zelsms::TSmsStatus>(value)));
}
const char* zelsms_sms_status_description(uint8_t value) {
  return zelsms::c::NameOrEmpty(zelsms::Describe(static_cast<zelsms::TSmsStatus>(value)));
}
const char* zelsms_send_outcome_name(zelsms_send_outcome outcome) {
  const int raw = zelsms::c::RawValue(outcome);
  // A range test, which needs SENT and REFUSED to remain the lowest and highest outcome with no
  // gaps between them.
  if (raw < ZELSMS_OUTCOME_SENT || raw > ZELSMS_OUTCOME_REFUSED) return "";
  return zelsms::NameOf(static_cast<zelsms::SendOutcome>(raw)).data();  // literals, so NUL-terminated
}
const char* zelsms_failure_kind_name(zelsms_failure_kind kind) {
  const int raw = zelsms::c::RawValue(kind);
  // A kind added after ZELSMS_FAILURE_OTHER would come back as "" until this upper bound is moved.
  if (raw < ZELSMS_FAILURE_NONE || raw > ZELSMS_FAILURE_OTHER) return "";
  return zelsms::c::NameOrEmpty(zelsms::Name(static_cast<zelsms::TransportFailureKind>(raw)));
}
const char* zelsms_message_encoding_name(zelsms_message_encoding encoding) {
  const int raw = zelsms::c::RawValue(encoding);
  if (raw != ZELSMS_ENCODING_GSM7 && raw != ZELSMS_ENCODING_UCS2) return "";
  return zelsms::c::NameOrEmpty(zelsms::Name(static_cast<zelsms::MessageEncoding>(raw)));
}

int zelsms_measure_message(zelsms_message_length* out, const char* utf8, size_t size) {
  return Boundary([&] {
    Required(out, "out");
    // NULL is allowed for an empty text, and "" then stands in for it below. The length comes from
    // size alone, so the text needs no terminator and may be part of a larger buffer.
    if (size > 0) Required(utf8, "utf8");
    const zelsms::MessageLength length = zelsms::MeasureMessage(std::string_view(size > 0 ? utf8 : "", size));
    // Anything other than Gsm7 is reported as UCS2, so a third encoding would need its own case
    // here.
    out->encoding = length.encoding == zelsms::MessageEncoding::Gsm7 ? ZELSMS_ENCODING_GSM7 : ZELSMS_ENCODING_UCS2;
    out->units = length.units;
    out->segments = length.segments;
    out->units_per_segment = length.unitsPerSegment;
    out->units_left = length.unitsLeft;
  });
}

int zelsms_date_now(zelsms_date* out) {
  return Boundary([&] { zelsms::c::FillDate(*Required(out, "out"), zelsms::Now()); });
}

int zelsms_date_from_tdatetime(zelsms_date* out, double tdatetime) {
  // Required throws before FillDate is entered, and a number whose ISO text is too long for the
  // struct gives ZELSMS_ECONVERT.
  return Boundary([&] { zelsms::c::FillDate(*Required(out, "out"), tdatetime); });
}

int zelsms_date_from_iso(zelsms_date* out, const char* text) {
  return Boundary([&] {
    Required(out, "out");
    // The two kinds of bad text get different codes: NULL gives ZELSMS_EINVALID, while text that
    // does not parse gives ZELSMS_ECONVERT with the text quoted.
    const std::optional<zelsms::TDateTime> value = zelsms::TryParseIsoDateTime(Required(text, "text"));
    if (!value)
      throw zelsms::c::CError(ZELSMS_ECONVERT, std::string("'") + text + "' is not an ISO 8601 date and time");
    zelsms::c::FillDate(*out, *value);
  });
}

int zelsms_date_from_fields(zelsms_date* out, int year, int month, int day, int hour, int minute, int second,
                            int millisecond) {
  return Boundary([&] {
    Required(out, "out");
    zelsms::c::FillDate(*out, zelsms::EncodeDateTime(year, month, day, hour, minute, second, millisecond));
  });
}

int zelsms_transport_options_init(zelsms_transport_options* options, unsigned int version) {
  return Boundary([&] {
    Required(options, "options");
    // Tested before the write, because a caller compiled against another version may hold a
    // smaller struct than the one assigned below.
    zelsms::c::CheckVersion(version, ZELSMS_TRANSPORT_OPTIONS_VERSION, "zelsms_transport_options");
    *options = zelsms_transport_options ZELSMS_TRANSPORT_OPTIONS_INIT;
  });
}

int zelsms_async_options_init(zelsms_async_options* options, unsigned int version) {
  return Boundary([&] {
    Required(options, "options");
    // The version passed in describes the caller's outer struct; the assignment that follows
    // replaces the whole struct, so own settings must be made after this call.
    zelsms::c::CheckVersion(version, ZELSMS_ASYNC_OPTIONS_VERSION, "zelsms_async_options");
    *options = zelsms_async_options ZELSMS_ASYNC_OPTIONS_INIT;
  });
}

}  // extern "C"
