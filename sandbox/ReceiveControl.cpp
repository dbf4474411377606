/*
 * Adds received messages to the account in two ways that both end in Account::Receive.
 * AddReceivedMessage checks a form's fields in turn and answers 400 for the first that fails.
 * ReceiveTimer makes up its own messages on a thread that runs from its construction until its
 * destructor has joined it.
 */
#include "ReceiveControl.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <zelsms/Utf8Validation.h>

namespace zelsms::sandbox {
namespace {

Answer Refused(std::string reason) {
  Answer answer;
  answer.status = 400;
  // The outcome copies `reason` first, because the next line moves it away.
  answer.outcome = "400 " + reason;
  answer.body = std::move(reason);
  return answer;
}

// A phone number as the gateway keeps a sender's: digits that fit its 64-bit field.
std::optional<std::int64_t> PhoneNumber(std::string_view text) {
  std::int64_t value = 0;
  // from_chars would accept a minus sign, so digits are checked first; it still catches numbers
  // above 9223372036854775807.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Answer AddReceivedMessage(Account& account, const FormPairs& fields) {
  const auto sender = PhoneNumber(Find(fields, "sender").value_or(""));
  if (!sender) return Refused("sender: the digits of a phone number");
  std::string receiver = Find(fields, "receiver").value_or("");
  if (receiver.empty()) receiver = account.Sender();
  if (!PhoneNumber(receiver)) return Refused("receiver: the digits of a phone number, or nothing");
  const std::string message = Find(fields, "message").value_or("");
  if (message.empty()) return Refused("message: empty");
  if (FindInvalidUtf8(message)) return Refused("message: not UTF-8");
  const std::int32_t id = account.Receive(*sender, receiver, message);
  Answer answer;
  answer.body = std::to_string(id);
  answer.outcome = "Id=" + answer.body;
  return answer;
}

ReceiveTimer::ReceiveTimer(Account& account, std::chrono::milliseconds period)
    : _account(account), _period(period), _thread([this] { Run(); }) {}

ReceiveTimer::~ReceiveTimer() {
  {
    // Setting the flag under the mutex keeps it from falling between Run's check and its sleep,
    // which would lose the wake-up.
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
}

void ReceiveTimer::Run() {
  // Due times advance by the period from the start, so that the rate holds however long
  // each addition takes.
  auto due = std::chrono::steady_clock::now();
  for (std::int64_t n = 1;; ++n) {
    due += _period;
    {
      std::unique_lock lock(_mutex);
      if (_wake.wait_until(lock, due, [this] { return _stopping; })) return;
    }
    // Runs with the mutex released. Sender numbers repeat after 10000 messages: n = 1 and n =
    // 10001 both give 989121120001.
    _account.Receive(989121120000 + n % 10000, _account.Sender(), "Message " + std::to_string(n) + " from the sandbox");
  }
}

}  // namespace zelsms::sandbox
