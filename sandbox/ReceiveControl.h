// The sandbox's own requests, which the gateway does not have: a received message added
// while it runs, by a request (POST /sandbox/receive) or on a timer (--receive-every), so
// that a program that follows the inbox has something new to show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Account.h"
#include "FormDecoding.h"
#include "Gateway.h"

namespace zelsms::sandbox {

inline constexpr const char* kReceivePath = "/sandbox/receive";

// The form fields `sender` (digits), `receiver` (digits; the account's sender number when
// absent or empty) and `message` (UTF-8, not empty). Answers the new message's Id as text,
// or 400 with what is wrong. Whether the caller may ask is for the HTTP side to judge.
[[nodiscard]] Answer AddReceivedMessage(Account& account, const FormPairs& fields);

// Adds a message every `period` until destroyed, from numbers that change with each one.
class ReceiveTimer {
 public:
  ReceiveTimer(Account& account, std::chrono::milliseconds period);
  ~ReceiveTimer();
  ReceiveTimer(const ReceiveTimer&) = delete;
  ReceiveTimer& operator=(const ReceiveTimer&) = delete;

 private:
  void Run();

  Account& _account;
  const std::chrono::milliseconds _period;
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;
  std::thread _thread;  // last: it starts once the members it reads are made
};

}  // namespace zelsms::sandbox
