// The sandbox program over time: received messages of the last days and ones added while it
// runs, and the limits it puts on sending (a rate, forbidden hours).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "SandboxProcess.h"
#include "TestEnvironment.h"
#include "zelsms/Answers.h"
#include "zelsms/DateTime.h"
#include "zelsms/FormEncoding.h"
#include "zelsms/Zelsms.h"

namespace zelsms {
namespace {

using testing::SandboxProcess;

// Uses the same user and password as SendForm, so library calls and raw posts speak for the same
// user.
ZelSmsClass Client(const SandboxProcess& sandbox) {
  return ZelSmsClass("demo", "demo", TSendMethod::Post, sandbox.BaseUrl());
}

// A request as raw bytes; gives the head of the answer (status line and headers, each line
// ending in CRLF) and its body.
struct RawAnswer {
  std::string head;
  std::string body;
};

// Reads until the server closes the connection, so requests should ask for Connection: close;
// otherwise a connection left open costs the full poll timeout. If connecting or sending fails,
// head and body are both empty and the caller's checks fail on them.
RawAnswer Exchange(const SandboxProcess& sandbox, const std::string& request) {
  // The last colon is the one before the port; the first belongs to the scheme.
  const int port = std::stoi(sandbox.BaseUrl().substr(sandbox.BaseUrl().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A send that took only part of the request counts as failed, and
  // nothing is read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    pollfd readable{fd, POLLIN, 0};
    // The ten seconds limit each wait for more data, not the whole exchange.
    while (::poll(&readable, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero is the server closing, the normal end of an answer; a negative value is an error.
      // What arrived before either is kept.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The match starts at the last header's own CRLF. Keeping two of its four characters lets a
  // search for "\r\nRetry-After: 1\r\n" succeed even when that header comes last.
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 2), answer.substr(end + 4)};  // each header line with its CRLF
}

// The body goes out as it is, so values in it must already be form-encoded. Content-Length is its
// size in bytes, not characters.
RawAnswer Post(const SandboxProcess& sandbox, const std::string& path, const std::string& body) {
  return Exchange(sandbox, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The numbers are put in unencoded, so they must not hold characters such as & or +. The same
// fields serve both GroupSms and PtpSms.
std::string SendForm(const std::string& numbers = "09120000001") {
  return "username=demo&password=demo&senderNumber=10001234&numbers=" + numbers +
         "&sendOn=2016-02-03T08%3A03%3A05.007Z&sendType=1&yourMessageIds=&message=hi";
}

TEST(SandboxInbox, MessagesOfTheLastDaysAreThereBesideTheOldOnes) {
  SandboxProcess sandbox;
  auto client = Client(sandbox);
  const auto week = ParseReceivedMessages(client.GetReceiveSms(Now() - 7, Now()));
  ASSERT_EQ(week.size(), 3u);
  for (const GetReceiveSmsModel& m : week) {
    SCOPED_TRACE(m.Id);
    // Ten messages are seeded, seven old and three recent, so the recent ones start at Id 8.
    EXPECT_GE(m.Id, 8);
    EXPECT_FALSE(m.Message.empty());
    EXPECT_EQ(m.ReceiveNumber, "10001234");
    // A day tighter than the range asked for, so no seeded message sits at the edge of the week,
    // where a slow run could lose it.
    EXPECT_GT(m.ReceiveDate, Now() - 6);
    EXPECT_LE(m.ReceiveDate, Now());
  }
  EXPECT_EQ(ParseReceivedMessages(client.GetReceiveSms(EncodeDateTime(2014, 1, 1), EncodeDateTime(2018, 1, 1))).size(),
            7u);
}

TEST(SandboxInbox, AMessagePostedFromThisMachineIsReceivedWithTheIdItWasGiven) {
  SandboxProcess sandbox;
  // Without FormEncode the & in the text would end the message field early.
  const RawAnswer added = Post(sandbox, "/sandbox/receive",
                               "sender=989120000077&receiver=10001234&message=" + FormEncode("نوبت شما ۱۰:۳۰ & ok"));
  EXPECT_EQ(added.head.rfind("HTTP/1.1 200 ", 0), 0u) << added.head;
  EXPECT_EQ(added.body, "11");  // after the ten seeded
  EXPECT_EQ(Post(sandbox, "/sandbox/receive", "sender=1&message=again").body, "12");

  auto client = Client(sandbox);
  const auto now = ParseReceivedMessages(client.GetReceiveSms(Now() - 1.0 / 24, Now() + 1.0 / 24));
  // The size must hold before the indexes are used: the seeded message is at 0, so the added ones
  // are at 1 and 2.
  ASSERT_EQ(now.size(), 3u);  // the newest seeded one, and the two added
  EXPECT_EQ(now[1].Id, 11);
  EXPECT_EQ(now[1].Message, "نوبت شما ۱۰:۳۰ & ok");
  EXPECT_EQ(now[1].SenderNumber, 989120000077);
  EXPECT_EQ(now[2].Id, 12);

  const RawAnswer refused = Post(sandbox, "/sandbox/receive", "sender=abc&message=x");
  EXPECT_EQ(refused.head.rfind("HTTP/1.1 400 ", 0), 0u) << refused.head;
  EXPECT_EQ(refused.body, "sender: the digits of a phone number");
  // Messages are added by POST only; the same path and fields in a GET find nothing.
  const RawAnswer get = Exchange(sandbox, "GET /sandbox/receive?sender=1&message=x HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n");
  EXPECT_EQ(get.head.rfind("HTTP/1.1 404 ", 0), 0u) << get.head;
  // The program is stopped before its log is read, so that the log is complete. Status 0 shows
  // that it ends in order on SIGTERM.
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
  const std::string log = sandbox.Log();
  EXPECT_NE(log.find("POST /sandbox/receive user=- Id=11"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /sandbox/receive user=- 400 sender: the digits of a phone number"), std::string::npos)
      << log;
}

TEST(SandboxInbox, ATimerAddsMessagesWhileItRuns) {
  SandboxProcess sandbox({"--receive-every", "0.05"});
  auto client = Client(sandbox);
  std::vector<GetReceiveSmsModel> added;
  // Polls instead of sleeping a fixed time: it ends as soon as four messages are there, and gives
  // up after 200 tries, at least ten seconds.
  for (int i = 0; i < 200 && added.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    added = ParseReceivedMessages(client.GetReceiveSms(Now() - 1.0 / 24, Now() + 1.0 / 24));
    added.erase(added.begin());  // the newest seeded one
  }
  // The timer may add more than four between two queries, so the checks below cover however many
  // came.
  ASSERT_GE(added.size(), 4u);
  for (std::size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(i);
    // Ids go on from the ten seeded while the texts count from 1: the first added is Id 11 with
    // "Message 1 from the sandbox".
    EXPECT_EQ(added[i].Id, static_cast<std::int32_t>(11 + i));
    EXPECT_EQ(added[i].Message, "Message " + std::to_string(i + 1) + " from the sandbox");
    EXPECT_EQ(added[i].ReceiveNumber, "10001234");
  }
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
}

// Above the rate, a send gets 429 and Retry-After; queries are not counted, and a send that
// waits as told goes through.
TEST(SandboxLimits, SendsAboveTheRateAreToldToWaitAndQueriesAreNot) {
  SandboxProcess sandbox({"--max-rate", "3"});
  auto client = Client(sandbox);
  // Three sends and a fourth within a second; on a machine so slow that they spread over
  // more, the round is tried again.
  bool throttled = false;
  for (int round = 0; round < 3 && !throttled; ++round) {
    // Lets the sends of the last round leave the one-second window, so that this round starts with
    // none counted.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto started = std::chrono::steady_clock::now();
    // Were queries counted, the second GetCredit would already be the fourth request and be
    // refused.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Post(sandbox, "/fa/publicapi/GroupSms", SendForm()).body.rfind("{\"Status\":1,", 0), 0u);
      EXPECT_GT(client.GetCredit(), 0);  // not counted, never refused
    }
    // Another method than the three before it, which shows that GroupSms and PtpSms share one
    // rate.
    const RawAnswer fourth = Post(sandbox, "/fa/publicapi/PtpSms", SendForm());
    // Checked before the answer is judged, because in a slow round the fourth send may rightly be
    // admitted. 900 ms leaves a margin below the full second.
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(900)) continue;
    EXPECT_EQ(fourth.head.rfind("HTTP/1.1 429 ", 0), 0u) << fourth.head;
    EXPECT_NE(fourth.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << fourth.head;
    throttled = true;
  }
  ASSERT_TRUE(throttled) << "no round of four sends fitted in a second";
  EXPECT_EQ(client.GetSmsDelivery("1"), "[0]");
  // A little longer than the one second that Retry-After named.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ParseSendResult(client.GroupSms("10001234", "09120000001", Now(), 1, "", "x")).Status,
            TSmsReturn::tsSuccessful);
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
  EXPECT_NE(sandbox.Log().find("POST PtpSms user=demo 429 over the rate"), std::string::npos) << sandbox.Log();
}

// "HH:MM-HH:MM" from `from` to `to` hours after the current local time.
std::string HoursFromNow(int from, int to) {
  // The clock is read once, so both ends of the window are worked out from the same hour and
  // minute.
  const DateTimeFields now = DecodeDateTime(Now());
  const auto clock = [&](int hours) {
    char text[8];
    // Adding 24 keeps the remainder from going negative: at hour 0, one hour back is 23. Past
    // midnight it wraps the other way, so at hour 23 two hours ahead is 01, and the window may run
    // over midnight.
    std::snprintf(text, sizeof text, "%02d:%02d", (now.hour + hours + 24) % 24, now.minute);
    return std::string(text);
  };
  return clock(from) + "-" + clock(to);
}

// The second window surrounds the present and the third lies wholly ahead of it, so only the third
// lets the send through, at a cost of 1 from the 1000 credit.
TEST(SandboxLimits, SendsInTheForbiddenHoursAreRefusedSoAndCostNothing) {
  const struct {
    std::string hours;
    TSmsReturn status;
    int credit;
  } rows[] = {
      {"00:00-24:00", TSmsReturn::ForbiddenHours, 1000},
      {HoursFromNow(-1, 1), TSmsReturn::ForbiddenHours, 1000},
      {HoursFromNow(2, 3), TSmsReturn::tsSuccessful, 999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hours);
    // A new sandbox for each row brings its own hours and an untouched credit.
    SandboxProcess sandbox({"--forbidden-hours", row.hours});
    auto client = Client(sandbox);
    EXPECT_EQ(ParseSendResult(client.PtpSms("10001234", "09120000001", Now(), 1, "", "x")).Status, row.status);
    EXPECT_EQ(client.GetCredit(), row.credit);
    // A send refused for what it says is refused so at any hour.
    EXPECT_EQ(ParseSendResult(client.GroupSms("999", "09120000001", Now(), 1, "", "x")).Status,
              TSmsReturn::PrivateNumberIsIncorrect);
  }
}

}  // namespace
}  // namespace zelsms
