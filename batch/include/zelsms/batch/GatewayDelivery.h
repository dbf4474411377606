// The delivery source of a real run: GetSmsDelivery through the client, its connection kept
// from request to request.
#pragma once

#include <zelsms/Zelsms.h>

#include "zelsms/batch/Track.h"

namespace zelsms::batch {

class GatewayDelivery : public DeliverySource {
 public:
  explicit GatewayDelivery(const ZelSmsClass& client);
  [[nodiscard]] Exchange Ask(const std::string& zelIds) override;

 private:
  ZelSmsClass _client;
};

}  // namespace zelsms::batch
