// zelsms_client: the blocking client, a ZelSmsClass behind a C handle.
#include <memory>
#include <string>

#include "Boundary.h"
#include "Values.h"
#include "zelsms/Zelsms.h"

struct zelsms_client {
  zelsms::ZelSmsClass cpp;
};

namespace {

using zelsms::c::Boundary;
using zelsms::c::OrEmpty;
using zelsms::c::Required;


// An operation whose C++ form gives the gateway's text, empty when its exchange failed.
template <typename Call>
std::string AnsweredText(zelsms_client* client, Call call) {
  // Required throws on a NULL client before the call runs, which is why the next line may use
  // client directly.
  std::string answer = call(Required(client, "client")->cpp);
  // Empty text alone is ambiguous. With a recorded failure it becomes ZELSMS_ETRANSPORT; with kind
  // None the gateway really answered nothing, and the empty text goes on to the caller of this
  // function.
  if (answer.empty()) zelsms::c::ThrowIfExchangeFailed(client->cpp.LastTransportFailure());
  return answer;
}

}  // namespace

extern "C" {

int zelsms_client_new(zelsms_client** out, const char* username, const char* password, zelsms_send_method method,
                      const char* gateway_address) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    // The method is converted before the credentials are looked at, so a call with both a bad
    // method and a NULL username reports the method. By then *out is already NULL and stays so on
    // any failure.
    const zelsms::TSendMethod sendMethod = zelsms::c::ToSendMethod(method);
    std::string user = Required(username, "username");
    std::string secret = Required(password, "password");
    // A NULL gateway_address selects the constructor without an address, leaving that choice to
    // ZelSmsClass; an empty string is not NULL and is passed on as given. The unique_ptr keeps
    // ownership until release() hands the client to the caller.
    auto client = gateway_address == nullptr
                      ? std::make_unique<zelsms_client>(zelsms_client{
                            zelsms::ZelSmsClass(std::move(user), std::move(secret), sendMethod)})
                      : std::make_unique<zelsms_client>(zelsms_client{
                            zelsms::ZelSmsClass(std::move(user), std::move(secret), sendMethod, gateway_address)});
    *out = client.release();
  });
}

// NULL is accepted, since an empty unique_ptr deletes nothing. This does not run through Boundary,
// so the thread's last error survives the call and can still be read after cleaning up.
void zelsms_client_free(zelsms_client* client) { std::unique_ptr<zelsms_client> owned(client); }

int zelsms_client_set_transport_options(zelsms_client* client, const zelsms_transport_options* options) {
  // The options are fully converted before SetTransportOptions is entered, so a wrong version or
  // an oversized bound leaves the client's settings as they were.
  return Boundary([&] {
    Required(client, "client")->cpp.SetTransportOptions(zelsms::c::ToTransportOptions(*Required(options, "options")));
  });
}

int zelsms_client_last_failure(zelsms_transport_failure* out, const zelsms_client* client) {
  return Boundary([&] {
    *Required(out, "out") = zelsms_transport_failure{};
    // Describes the exchange already made and starts no new one. The return code concerns this
    // call alone: ZELSMS_OK can come with a filled-in failure. The reason is a fresh copy for
    // zelsms_transport_failure_dispose, and overwriting *out does not release one it held before.
    const zelsms::TransportFailure& failure = Required(client, "client")->cpp.LastTransportFailure();
    zelsms::c::FillFailure(*out, failure, zelsms::MayHaveReachedGateway(failure));
  });
}

int zelsms_client_gateway_address(zelsms_string* out, const zelsms_client* client) {
  return Boundary([&] {
    *Required(out, "out") = zelsms_string{nullptr, 0};
    // The caller gets its own copy, independent of the client's lifetime, and gives it back
    // through zelsms_string_dispose.
    zelsms::c::FillString(*out, Required(client, "client")->cpp.GatewayAddress());
  });
}

int zelsms_client_get_credit(int32_t* out, zelsms_client* client) {
  // Checked before the exchange: the right side of an assignment runs first.
  return Boundary([&] {
    // When GetCredit throws, the assignment never happens and *out keeps its old value, so the
    // return code has to be checked before the number is used.
    Required(out, "out");
    *out = Required(client, "client")->cpp.GetCredit();
  });
}

int zelsms_client_get_discount_credit(int32_t* out, zelsms_client* client) {
  return Boundary([&] {
    Required(out, "out");
    *out = Required(client, "client")->cpp.GetDiscountCredit();
  });
}

int zelsms_client_get_panel_expire_date(zelsms_date* out, zelsms_client* client) {
  return Boundary([&] {
    // Tested on its own line because the order in which FillDate's arguments are evaluated is not
    // fixed: the exchange could otherwise run before a NULL out is noticed.
    Required(out, "out");
    zelsms::c::FillDate(*out, Required(client, "client")->cpp.GetPanelExpireDate());
  });
}

int zelsms_client_get_servertime(zelsms_date* out, zelsms_client* client) {
  return Boundary([&] {
    Required(out, "out");
    zelsms::c::FillDate(*out, Required(client, "client")->cpp.GetServertime());
  });
}

int zelsms_client_group_sms(zelsms_send_result** out, zelsms_client* client, const char* sender_number,
                            const char* numbers, double send_on, int32_t send_type, const char* your_message_ids,
                            const char* message) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    // The required texts are checked and copied before the exchange, so a missing one ends the
    // call with ZELSMS_EINVALID and nothing is sent.
    const std::string sender = Required(sender_number, "sender_number");
    const std::string to = Required(numbers, "numbers");
    const std::string text = Required(message, "message");
    const std::string ids = OrEmpty(your_message_ids);
    *out = zelsms::c::ReadSendResult(AnsweredText(client, [&](zelsms::ZelSmsClass& cpp) {
             // Parsing follows the exchange. An answer that cannot be read therefore gives an
             // error after the gateway has already replied, so an error code does not by itself
             // prove that no message went out.
             return cpp.GroupSms(sender, to, send_on, send_type, ids, text);
           })).release();
  });
}

int zelsms_client_ptp_sms(zelsms_send_result** out, zelsms_client* client, const char* sender_number,
                          const char* numbers, double send_on, int32_t send_type, const char* your_message_ids,
                          const char* message) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    // Keeps the order of zelsms_client_group_sms: clear the result, check the texts, exchange,
    // parse. Moving a check below the exchange would let a faulty call send first.
    const std::string sender = Required(sender_number, "sender_number");
    const std::string to = Required(numbers, "numbers");
    const std::string text = Required(message, "message");
    const std::string ids = OrEmpty(your_message_ids);
    *out = zelsms::c::ReadSendResult(AnsweredText(client, [&](zelsms::ZelSmsClass& cpp) {
             return cpp.PtpSms(sender, to, send_on, send_type, ids, text);
           })).release();
  });
}

int zelsms_client_get_receive_sms(zelsms_received_list** out, zelsms_client* client, double start_date,
                                  double end_date) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    *out = zelsms::c::ReadReceivedList(AnsweredText(client, [&](zelsms::ZelSmsClass& cpp) {
             // ReadReceivedList returns a finished list or throws, so *out is either complete or
             // still NULL.
             return cpp.GetReceiveSms(start_date, end_date);
           })).release();
  });
}

int zelsms_client_reset_receive_sms_visited_status(bool* out, zelsms_client* client, double start_date,
                                                   double end_date) {
  return Boundary([&] {
    *Required(out, "out") = false;
    const bool reset = Required(client, "client")->cpp.ResetReceiveSmsVisitedStatus(start_date, end_date);
    // A false result has two meanings that are separated here: after a failed exchange the call
    // returns ZELSMS_ETRANSPORT, otherwise it returns ZELSMS_OK with *out false.
    if (!reset) zelsms::c::ThrowIfExchangeFailed(client->cpp.LastTransportFailure());
    *out = reset;
  });
}

int zelsms_client_get_sms_delivery(zelsms_delivery_list** out, zelsms_client* client, const char* zel_ids) {
  return Boundary([&] {
    *Required(out, "out") = nullptr;
    const std::string ids = Required(zel_ids, "zel_ids");
    *out = zelsms::c::ReadDeliveryList(
               AnsweredText(client, [&](zelsms::ZelSmsClass& cpp) { return cpp.GetSmsDelivery(ids); }))
               .release();
  });
}

int zelsms_client_execute_request(zelsms_string* out, zelsms_client* client, const char* path,
                                  const char* post_data, zelsms_send_method method) {
  return Boundary([&] {
    Required(out, "out");
    *out = zelsms_string{nullptr, 0};
    const std::string url = Required(path, "path");
    const std::string body = OrEmpty(post_data);
    // Converted ahead of the exchange, so an unknown method is refused without contacting the
    // gateway.
    const zelsms::TSendMethod sendMethod = zelsms::c::ToSendMethod(method);
    // The answer is handed back unparsed. If it is empty and no failure was recorded, the call
    // still succeeds, with size 0 and ptr at a one-byte "" rather than NULL.
    zelsms::c::FillString(*out, AnsweredText(client, [&](zelsms::ZelSmsClass& cpp) {
                            return cpp.ExecuteRequest(url, body, sendMethod);
                          }));
  });
}

}  // extern "C"
