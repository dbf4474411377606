/*
 * Asks for delivery states over one connection, kept open between calls by the constructor; an
 * empty answer comes back with the client's last transport failure.
 */
#include "zelsms/batch/GatewayDelivery.h"

namespace zelsms::batch {

GatewayDelivery::GatewayDelivery(const ZelSmsClass& client) : _client(client) {
  TransportOptions transport = _client.GetTransportOptions();
  transport.reuseConnection = true;
  _client.SetTransportOptions(transport);
}

Exchange GatewayDelivery::Ask(const std::string& zelIds) {
  Exchange exchange;
  exchange.answer = _client.GetSmsDelivery(zelIds);
  if (exchange.answer.empty()) exchange.failure = _client.LastTransportFailure();
  return exchange;
}

}  // namespace zelsms::batch
