// The sandbox's one account: its credentials, credit, sent messages and received messages.
// All state lives in memory behind one lock, so that concurrent requests never lose a send
// or take the credit below zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelsms/DateTime.h>
#include <zelsms/Enums.TSmsStatus.h>
#include <zelsms/Model.h>

namespace zelsms::sandbox {

struct AccountSettings {
  std::string username = "demo";
  std::string password = "demo";
  std::string sender = "10001234";
  std::int32_t credit = 1000;
  std::int32_t discountCredit = 250;
  TDateTime expires = 0.0;
  std::chrono::milliseconds deliverAfter{5000};  // how long a new message stays InQueue
};

// A recipient of the form 099000000NN (eleven digits) ends in delivery state NN: the sandbox's
// test numbers, for trying how an integration handles each state.
[[nodiscard]] std::optional<std::uint8_t> TestNumberState(const std::string& recipient);

struct SendReceipt {
  std::string id;
  std::vector<std::int64_t> zelIds;
  bool repeat = false;  // the ids were accepted before: the first result, charged nothing
};

class Account {
 public:
  explicit Account(AccountSettings settings);

  // Compares in time that does not depend on where the texts differ.
  [[nodiscard]] bool Authenticate(const std::string& username, const std::string& password) const;

  [[nodiscard]] const std::string& Username() const { return _settings.username; }
  [[nodiscard]] const std::string& Sender() const { return _settings.sender; }
  [[nodiscard]] TDateTime Expires() const { return _settings.expires; }
  [[nodiscard]] std::int32_t Credit() const;
  [[nodiscard]] std::int32_t DiscountCredit() const;

  // One message per recipient, each costing `partsEach` credits (its SMS parts); all or
  // nothing, so nothing when the credit does not cover them all. `yourIds` (one per
  // recipient, or none) are idempotency keys: when every one of them was accepted before,
  // the send is a repeat, which answers the first result again and charges nothing.
  [[nodiscard]] std::optional<SendReceipt> Send(const std::vector<std::string>& recipients, int partsEach,
                                                const std::vector<std::string>& yourIds = {});
  // The TSmsStatus byte of a sent message: InQueue until the delivery delay has passed, then
  // Sent, or for a test number the state it names (which may name no member).
  [[nodiscard]] std::uint8_t DeliveryState(std::int64_t zelId) const;
  [[nodiscard]] std::size_t SentCount() const;

  // Adds a message received now from `senderNumber` to `receiveNumber`; gives its Id.
  std::int32_t Receive(std::int64_t senderNumber, const std::string& receiveNumber, const std::string& message);
  [[nodiscard]] std::vector<GetReceiveSmsModel> Received(TDateTime from, TDateTime to) const;
  // Marks the received messages in [from, to] as visited; returns how many there were.
  std::size_t MarkVisited(TDateTime from, TDateTime to);
  [[nodiscard]] std::size_t UnvisitedCount() const;

 private:
  // What a delivery query needs of a sent message, and no more: its text and number are not
  // kept, so that long messages sent for hours do not pile up in memory.
  struct SentMessage {
    std::chrono::steady_clock::time_point queuedAt;
    std::uint8_t finalState;  // the TSmsStatus it reaches once the delivery delay has passed
  };
  struct ReceivedMessage {
    GetReceiveSmsModel model;
    bool visited = false;
  };

  void SeedReceived();

  const AccountSettings _settings;
  mutable std::mutex _mutex;
  std::int32_t _credit;
  std::int64_t _nextSendId = 1;
  // Indexed by zel id: ids are given in order from kFirstZelId, one per entry, so the message
  // of id z is _sent[z - kFirstZelId] and a query costs the same after a million sends.
  static constexpr std::int64_t kFirstZelId = 700'000'001;
  std::vector<SentMessage> _sent;
  std::vector<SendReceipt> _receipts;                       // each accepted send's first result
  std::unordered_map<std::string, std::size_t> _receiptOf;  // caller's id -> its send's receipt
  std::vector<ReceivedMessage> _received;
  std::int32_t _nextReceivedId = 1;
};

}  // namespace zelsms::sandbox
