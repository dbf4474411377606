// Record shapes of the gateway's answers: the result of a send and one received message.
// They carry data only; mapping the gateway's texts onto them is up to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelsms/DateTime.h"
#include "zelsms/Enums.TSmsReturn.h"

namespace zelsms {

class ReturnSmsResult {
 public:
  // Zero names no TSmsReturn member: a fresh result holds no code yet.
  TSmsReturn Status = static_cast<TSmsReturn>(0);
  std::string Id;
  std::string WarningMessage;
  std::vector<std::int64_t> ZelIds;
};

class GetReceiveSmsModel {
 public:
  std::string Message;
  std::int64_t SenderNumber = 0;
  std::string ReceiveNumber;
  std::int32_t Id = 0;
  TDateTime ReceiveDate = 0.0;
  bool IsRelayed = false;
};

}  // namespace zelsms
