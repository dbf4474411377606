// The sender of a real run: a GroupSms (PtpSms with `ptp`) of send type 1 for each row,
// through one copy of the client per worker, each keeping its connection from row to row.
#pragma once

#include <cstddef>
#include <vector>

#include <zelsms/Zelsms.h>

#include "zelsms/batch/Sender.h"

namespace zelsms::batch {

class GatewaySender : public Sender {
 public:
  GatewaySender(const ZelSmsClass& client, bool ptp, std::size_t workers);
  [[nodiscard]] Account Whose() const override { return _account; }
  [[nodiscard]] Exchange Send(const Row& row, const std::string& yourMessageIds, std::size_t worker) override;

 private:
  std::vector<ZelSmsClass> _clients;  // one a worker: a client serves one thread at a time
  bool _ptp;
  Account _account;
};

}  // namespace zelsms::batch
