/*
 * Keeps the sandbox's account in memory: checks credentials, charges sends, works out delivery
 * states and stores received messages. Send takes the credit, appends to _sent and hands out zel
 * ids, which DeliveryState later turns back into positions in _sent, so entries there must not be
 * removed or reordered. Received, MarkVisited and UnvisitedCount work on _received, which the
 * constructor fills with samples and Receive extends. Public methods that touch changing state
 * hold _mutex for their whole run; _settings is const and needs no lock.
 */
#include "Account.h"

#include <algorithm>
#include <string_view>

namespace zelsms::sandbox {
namespace {

bool SameText(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at whatever the other holds.
  const std::size_t length = std::max(a.size(), b.size());
  // The shorter text is compared as if padded with zero bytes, so a length mismatch is recorded up
  // front: otherwise "a" and "a" followed by a zero byte would match.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

GetReceiveSmsModel SeedMessage(std::int32_t id, const char* message, std::int64_t from,
                            const std::string& to, TDateTime at, bool relayed) {
  GetReceiveSmsModel model;
  model.Id = id;
  model.Message = message;
  model.SenderNumber = from;
  model.ReceiveNumber = to;
  model.ReceiveDate = at;
  model.IsRelayed = relayed;
  return model;
}

}  // namespace

// _credit reads the member, since the parameter has been moved from by then. This relies on
// _settings being declared before _credit.
Account::Account(AccountSettings settings) : _settings(std::move(settings)), _credit(_settings.credit) {
  SeedReceived();
}

// Dates around the test window's fixed dates (9 September 2015 to 3 February or 2 March
// 2016, as the regional date order reads them), two outside it, and three of the last days,
// so that a window ending now (as a person tries it first) shows something too.
void Account::SeedReceived() {
  const std::string& to = _settings.sender;
  const TDateTime minute = 1.0 / (24 * 60);
  // Dates count in days, so a minute is 1/1440. Dividing, cutting off the fraction and multiplying
  // back drops the seconds of the current time.
  const TDateTime now = static_cast<double>(static_cast<std::int64_t>(Now() / minute)) * minute;
  const ReceivedMessage seeds[] = {
      {SeedMessage(1, "سلام، پیام آزمایشی", 989121110001, to, EncodeDateTime(2015, 9, 9, 10, 15), false)},
      {SeedMessage(2, "Hello from the sandbox", 989121110002, to, EncodeDateTime(2015, 11, 20, 18, 40, 5), false)},
      {SeedMessage(3, "ممنون، رسید", 989121110003, to, EncodeDateTime(2016, 1, 15, 9, 0), true)},
      {SeedMessage(4, "Meeting at 10?", 989121110004, to, EncodeDateTime(2016, 2, 2, 23, 30), false)},
      {SeedMessage(5, "پیام اسفند", 989121110005, to, EncodeDateTime(2016, 3, 1, 12, 0), false)},
      {SeedMessage(6, "Too early", 989121110006, to, EncodeDateTime(2014, 5, 5, 8, 0), false)},
      {SeedMessage(7, "خیلی دیر", 989121110007, to, EncodeDateTime(2017, 1, 1, 8, 0), false)},
      {SeedMessage(8, "Is the offer still on?", 989121110008, to, now - 5 - 3.0 / 24, false)},
      {SeedMessage(9, "فردا ساعت ۹ می‌آیم", 989121110009, to, now - 1 - 2.0 / 24, false)},
      {SeedMessage(10, "Received, thanks", 989121110010, to, now - 20 * minute, true)},
  };
  _received.assign(std::begin(seeds), std::end(seeds));
  // The ten seeds use ids 1 to 10, so the first message from Receive gets 11.
  _nextReceivedId = static_cast<std::int32_t>(_received.size()) + 1;
}

std::int32_t Account::Receive(std::int64_t senderNumber, const std::string& receiveNumber,
                              const std::string& message) {
  std::lock_guard lock(_mutex);
  const std::int32_t id = _nextReceivedId++;
  ReceivedMessage received;
  received.model.Id = id;
  received.model.Message = message;
  received.model.SenderNumber = senderNumber;
  received.model.ReceiveNumber = receiveNumber;
  received.model.ReceiveDate = Now();
  _received.push_back(std::move(received));
  return id;
}

bool Account::Authenticate(const std::string& username, const std::string& password) const {
  // Both comparisons finish before they are combined, so a wrong user name does not skip the
  // password check.
  const bool user = SameText(username, _settings.username);
  const bool pass = SameText(password, _settings.password);
  return user && pass;
}

std::optional<std::uint8_t> TestNumberState(const std::string& recipient) {
  static constexpr std::string_view kPrefix = "099000000";
  const auto digit = [&](std::size_t i) { return recipient[i] >= '0' && recipient[i] <= '9'; };
  // The length test comes first, since digit(9) and digit(10) index without a bounds check.
  // 09900000016 gives 1 * 10 + 6 = 16.
  if (recipient.size() != 11 || recipient.compare(0, kPrefix.size(), kPrefix) != 0 || !digit(9) || !digit(10)) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>((recipient[9] - '0') * 10 + (recipient[10] - '0'));
}

std::int32_t Account::Credit() const {
  std::lock_guard lock(_mutex);
  return _credit;
}

std::int32_t Account::DiscountCredit() const { return _settings.discountCredit; }

std::optional<SendReceipt> Account::Send(const std::vector<std::string>& recipients, int partsEach,
                                         const std::vector<std::string>& yourIds) {
  std::lock_guard lock(_mutex);
  // Only a send whose ids are all known is a repeat. After A,B was accepted, A,C is a new send and
  // is charged for both recipients.
  const bool seen = !yourIds.empty() && std::all_of(yourIds.begin(), yourIds.end(), [&](const std::string& id) {
    return _receiptOf.count(id) > 0;
  });
  if (seen) {
    SendReceipt first = _receipts[_receiptOf.at(yourIds.front())];
    first.repeat = true;
    return first;
  }
  // Worked out in 64 bits, so that a large product does not wrap round and pass the check. 600
  // recipients at 2 parts cost 1200, which a credit of 1000 refuses with nothing changed. A cost
  // that passes is at most _credit, so it fits 32 bits.
  const std::int64_t cost = static_cast<std::int64_t>(recipients.size()) * partsEach;
  if (recipients.empty() || partsEach < 1 || cost > _credit) return std::nullopt;
  _credit -= static_cast<std::int32_t>(cost);
  SendReceipt receipt;
  receipt.id = std::to_string(_nextSendId++);
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& recipient : recipients) {
    // The size is read before the push, so the id matches the index the entry is about to get:
    // with three messages stored, the next is 700000004 at index 3.
    receipt.zelIds.push_back(kFirstZelId + static_cast<std::int64_t>(_sent.size()));
    _sent.push_back({now, TestNumberState(recipient).value_or(static_cast<std::uint8_t>(TSmsStatus::Sent))});
  }
  if (!yourIds.empty()) {
    _receipts.push_back(receipt);
    // emplace leaves a known id on its first receipt. The map holds indexes because growing
    // _receipts can move its elements.
    for (const std::string& id : yourIds) _receiptOf.emplace(id, _receipts.size() - 1);
  }
  return receipt;
}

std::uint8_t Account::DeliveryState(std::int64_t zelId) const {
  std::lock_guard lock(_mutex);
  if (zelId < kFirstZelId || zelId - kFirstZelId >= static_cast<std::int64_t>(_sent.size())) {
    return static_cast<std::uint8_t>(TSmsStatus::NotFound);
  }
  const SentMessage& sent = _sent[static_cast<std::size_t>(zelId - kFirstZelId)];
  // The steady clock keeps the delay independent of changes to the system time.
  const bool delivered = std::chrono::steady_clock::now() - sent.queuedAt >= _settings.deliverAfter;
  return delivered ? sent.finalState : static_cast<std::uint8_t>(TSmsStatus::InQueue);
}

std::size_t Account::SentCount() const {
  std::lock_guard lock(_mutex);
  return _sent.size();
}

std::vector<GetReceiveSmsModel> Account::Received(TDateTime from, TDateTime to) const {
  std::lock_guard lock(_mutex);
  std::vector<GetReceiveSmsModel> inWindow;
  for (const ReceivedMessage& m : _received) {
    if (m.model.ReceiveDate >= from && m.model.ReceiveDate <= to) inWindow.push_back(m.model);
  }
  return inWindow;
}

std::size_t Account::MarkVisited(TDateTime from, TDateTime to) {
  std::lock_guard lock(_mutex);
  std::size_t marked = 0;
  for (ReceivedMessage& m : _received) {
    if (m.model.ReceiveDate >= from && m.model.ReceiveDate <= to) {
      m.visited = true;
      // Messages visited earlier are counted again, so the result is the number in the window, not
      // the number newly marked.
      ++marked;
    }
  }
  return marked;
}

std::size_t Account::UnvisitedCount() const {
  std::lock_guard lock(_mutex);
  return static_cast<std::size_t>(
      std::count_if(_received.begin(), _received.end(), [](const ReceivedMessage& m) { return !m.visited; }));
}

}  // namespace zelsms::sandbox
