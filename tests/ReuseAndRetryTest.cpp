// Connection reuse, typed failures and retries: what a program that makes many calls relies
// on, against the recording server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ClientFixture.h"
#include "RetryPolicy.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

// Adds a client that keeps its connection and a count of requests by operation. The tests read the
// server's record to see what really went out, since the client's result alone would not show a
// repeated request.
class Reuse : public testing::ClientFixture {
 protected:
  // Reuse and the 5 s limit are set last, so they replace whatever the passed options say about
  // them; the other fields are kept.
  ZelSmsClass Reusing(TransportOptions options = {}) {
    auto client = Client();
    options.reuseConnection = true;
    options.totalTimeout = std::chrono::seconds(5);
    client.SetTransportOptions(options);
    return client;
  }

  // Counts over the server's whole record, not since the last call, and compares with case:
  // "getCredit" and "GetCredit" are separate counts.
  std::size_t RequestsTo(const std::string& segment) const {
    const auto requests = server.Requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.Path() == "/fa/publicapi/" + segment;
    }));
  }
};

TEST_F(Reuse, ConsecutiveOperationsShareOneConnectionOnlyWhenAskedTo) {
  // The server offers to keep the connection in both halves, so the difference between 1 and 3
  // connections comes from the client's option.
  server.SetDefault(ScriptedAnswer::KeepAlive(200, "1500"));
  auto reusing = Reusing();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reusing.GetCredit(), 1500) << reusing.LastTransportError();
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Requests().size(), 3u);

  // The default is a connection of its own for every operation, closed after it.
  testing::RecordingServer other;
  other.SetDefault(ScriptedAnswer::KeepAlive(200, "1500"));
  auto fresh = Client(TSendMethod::Post, other.BaseUrl());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh.GetCredit(), 1500);
  EXPECT_EQ(other.Connections(), 3u);
}

// A child made by fork() holds the parent's kept connection too: it asks on one of its own, so
// that no answer goes to the process that did not ask for it.
TEST_F(Reuse, AForkedChildDoesNotAskOnItsParentsKeptConnection) {
  server.SetDefault(ScriptedAnswer::KeepAlive(200, "1500"));
  auto reusing = Reusing();
  // Leaves an open connection in the client before the fork. Without this query the child would
  // inherit nothing to misuse.
  ASSERT_EQ(reusing.GetCredit(), 1500);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not go on into the checks below. _exit ends it without running the test
  // program's exit handlers, and its status carries the result to the parent.
  if (child == 0) ::_exit(reusing.GetCredit() == 1500 ? 0 : 1);
  // The parent lets its connection go, which ends it unless the child kept its copy open.
  TransportOptions fresh;
  fresh.totalTimeout = std::chrono::seconds(5);
  reusing.SetTransportOptions(fresh);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only if the child exited normally, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child had no answer";
  EXPECT_EQ(server.Requests().size(), 2u);
  // One connection for the parent's query and one for the child's.
  EXPECT_EQ(server.Connections(), 2u) << "the child asked on its parent's connection";
}

// A kept connection that the gateway closes after reading a whole request, with no answer:
// libcurl would send the request again on a fresh connection by itself. That is harmless for
// a query, and a second message for a send.
TEST_F(Reuse, ARequestThatChangesSomethingIsNeverSentTwice) {
  // The last row is a request with a caller-made URL: it is handled like a send, not like a query
  // that may be repeated.
  const struct {
    const char* segment;
    // Each call is brought to a string that is empty on failure, so one check serves the four
    // rows; the reset's false becomes "".
    std::function<std::string(ZelSmsClass&)> call;
  } rows[] = {
      {"GroupSms", [](ZelSmsClass& c) { return c.GroupSms("1", "2", EncodeDateTime(2016, 2, 3), 1, "", "x"); }},
      {"PtpSms", [](ZelSmsClass& c) { return c.PtpSms("1", "2", EncodeDateTime(2016, 2, 3), 1, "", "x"); }},
      {"resetReceiveSmsVisitedStatus",
       [](ZelSmsClass& c) { return std::string(c.ResetReceiveSmsVisitedStatus(0, 1) ? "True" : ""); }},
      {"direct", [](ZelSmsClass& c) {
         return c.ExecuteRequest(c.GatewayAddress() + "/fa/publicapi/direct", "username=u&password=p", TSendMethod::Post);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.segment);
    testing::RecordingServer gateway;
    gateway.Enqueue(ScriptedAnswer::KeepAlive(200, "1500"));
    gateway.Enqueue(ScriptedAnswer::Raw(""));  // reads the request, closes, answers nothing
    // The trap for a repeat: a second sending would be answered "True", so the call would no
    // longer return "".
    gateway.SetDefault(ScriptedAnswer::Reply(200, "True"));
    auto client = Client(TSendMethod::Post, gateway.BaseUrl());
    TransportOptions options;
    options.reuseConnection = true;
    client.SetTransportOptions(options);
    // Uses up the first queued answer and leaves the kept connection on which the next request is
    // then lost.
    ASSERT_EQ(client.GetCredit(), 1500);
    EXPECT_EQ(row.call(client), "");
    EXPECT_EQ(client.LastTransportFailure().kind, TransportFailureKind::Protocol);
    // The message has to tell the caller that the request was not repeated, because the gateway
    // may already have acted on it.
    EXPECT_NE(client.LastTransportError().find("it was not sent again"), std::string::npos) << client.LastTransportError();
    const auto requests = gateway.Requests();
    // The credit query and the request under test; a repeat would make three.
    ASSERT_EQ(requests.size(), 2u) << "sent again";
    EXPECT_EQ(requests[1].Path(), std::string("/fa/publicapi/") + row.segment);
  }
}

// The counterpart for a query: no retry options are set, and yet it is sent a second time. The
// first connection carries GetCredit and the lost attempt, the second the repeat, which makes two
// requests to GetSmsDelivery and two connections.
TEST_F(Reuse, AQueryOnADeadKeptConnectionIsAnsweredOnAFreshOne) {
  server.Enqueue(ScriptedAnswer::KeepAlive(200, "1500"));
  server.Enqueue(ScriptedAnswer::Raw(""));
  server.SetDefault(ScriptedAnswer::Reply(200, "[3]"));
  auto client = Reusing();
  ASSERT_EQ(client.GetCredit(), 1500);
  EXPECT_EQ(client.GetSmsDelivery("1"), "[3]") << client.LastTransportError();
  EXPECT_EQ(RequestsTo("GetSmsDelivery"), 2u);
  EXPECT_EQ(server.Connections(), 2u);
}

// The status is 0 where no HTTP status was received. The oversized answer keeps its 200, since the
// status line arrives before the body passes the limit.
TEST_F(Reuse, EveryFailureHasItsKind) {
  const std::string closed = testing::ClosedPortUrl();
  const struct {
    const char* name;
    ScriptedAnswer answer;
    TransportFailureKind kind;
    int status;
    // Defaults for the rows that do not need them: most use the recording server and the path
    // "/op".
    bool closedPort = false;
    std::string path = "/op";
  } rows[] = {
      {"an answer", ScriptedAnswer::Reply(200, "1"), TransportFailureKind::None, 200},
      {"no server", ScriptedAnswer::Reply(200, ""), TransportFailureKind::CouldNotConnect, 0, true},
      {"stall", ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall), TransportFailureKind::TimedOut, 0},
      {"404", ScriptedAnswer::Reply(404, "no"), TransportFailureKind::HttpStatus, 404},
      {"503", ScriptedAnswer::Reply(503, "busy", "Retry-After: 7\r\n"), TransportFailureKind::HttpStatus, 503},
      {"302", ScriptedAnswer::Reply(302, "", "Location: /x\r\n"), TransportFailureKind::Redirect, 302},
      {"too large", ScriptedAnswer::Reply(200, std::string(2000, 'a')), TransportFailureKind::TooLarge, 200},
      {"not HTTP", ScriptedAnswer::Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), TransportFailureKind::Protocol, 0},
      {"closed at once", ScriptedAnswer::Raw(""), TransportFailureKind::Protocol, 0},
      {"GET over the limit", ScriptedAnswer::Reply(200, ""), TransportFailureKind::RequestTooLong, 0, false,
       "/op?" + std::string(kMaxGetUrlBytes, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool reachesServer = !row.closedPort && row.kind != TransportFailureKind::RequestTooLong;
    // Two rows never reach the server. An answer queued for them would stay in the queue and be
    // given to the next row.
    if (reachesServer) server.Enqueue(row.answer);
    auto client = Client(TSendMethod::Get);
    TransportOptions options;
    // Ends the stalled row after half a second; without a limit it would wait on a server that
    // stays silent.
    options.totalTimeout = std::chrono::milliseconds(500);
    // Half of the 2000 bytes that the "too large" row sends, and well above the other bodies.
    options.maxResponseBytes = 1000;
    client.SetTransportOptions(options);
    (void)client.ExecuteRequest((row.closedPort ? closed : server.BaseUrl()) + row.path, "", TSendMethod::Get);
    const TransportFailure& failure = client.LastTransportFailure();
    EXPECT_EQ(failure.kind, row.kind) << Name(failure.kind) << ": " << failure.reason;
    EXPECT_EQ(failure.httpStatus, row.status);
    EXPECT_EQ(failure.reason, client.LastTransportError());
    // The reason is empty exactly when there was no failure, so either can be used as the test for
    // success.
    EXPECT_EQ(failure.reason.empty(), row.kind == TransportFailureKind::None);
    // Just the 503 row sends the header. The name is turned into a std::string because comparing
    // two char pointers would compare addresses.
    EXPECT_EQ(failure.retryAfter, std::string(row.name) == "503" ? std::optional(std::chrono::seconds(7)) : std::nullopt);
  }
}

TEST_F(Reuse, QueriesAreRetriedAsTheGatewayAsksAndSendsNever) {
  auto client = Client();
  TransportOptions options;
  // Counts retries after the first try, so 3 allows up to four requests.
  options.retry.attempts = 3;
  options.retry.baseDelay = std::chrono::milliseconds(50);
  options.retry.maxDelay = std::chrono::milliseconds(1500);
  client.SetTransportOptions(options);

  // Retry-After is honoured.
  server.Enqueue(ScriptedAnswer::Reply(503, "busy", "Retry-After: 1\r\n"));
  server.Enqueue(ScriptedAnswer::Reply(200, "1500"));
  auto start = Clock::now();
  EXPECT_EQ(client.GetCredit(), 1500);
  // The back-off for the first retry is at most 50 ms, so a full second can only come from the
  // header. It is below the maximum of 1500 ms and therefore not cut.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(RequestsTo("getCredit"), 2u);

  // Refused twice, then answered, with back-off between.
  server.Enqueue(ScriptedAnswer::Reply(502, ""));
  // 502 and 429 are retried like the 503, and without Retry-After the back-off sets the wait.
  server.Enqueue(ScriptedAnswer::Reply(429, ""));
  server.Enqueue(ScriptedAnswer::Reply(200, "[3]"));
  start = Clock::now();
  EXPECT_EQ(client.GetSmsDelivery("1"), "[3]");
  // The least possible waits: half of 50 ms before the first retry and half of 100 ms before the
  // second.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25 + 50));
  EXPECT_EQ(RequestsTo("GetSmsDelivery"), 3u);

  // A 500 is an answer, not a refusal to answer yet: not retried.
  server.Enqueue(ScriptedAnswer::Reply(500, ""));
  // Nothing is raised: a text operation reports its failure as an empty string.
  EXPECT_EQ(client.GetReceiveSms(0, 1), "");
  EXPECT_EQ(RequestsTo("GetReceiveSms"), 1u);

  // A send, the reset and a direct request go once, whatever they are answered.
  server.SetDefault(ScriptedAnswer::Reply(503, "busy", "Retry-After: 1\r\n"));
  start = Clock::now();
  EXPECT_EQ(client.GroupSms("1", "2", EncodeDateTime(2016, 2, 3), 1, "", "x"), "");
  EXPECT_FALSE(client.ResetReceiveSmsVisitedStatus(0, 1));
  EXPECT_EQ(client.ExecuteRequest(server.BaseUrl() + "/fa/publicapi/GetCredit", "", TSendMethod::Post), "");
  // One wait for the gateway's Retry-After would take 1000 ms, so staying below 900 for the three
  // calls shows that none of them waited.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(RequestsTo("GroupSms"), 1u);
  EXPECT_EQ(RequestsTo("resetReceiveSmsVisitedStatus"), 1u);
  // Spelled with a capital G to match the direct request; the earlier credit query went to
  // "getCredit" and is not counted here.
  EXPECT_EQ(RequestsTo("GetCredit"), 1u);

  // Retry-After beyond the maximum waits the maximum; the tries run out and the last failure stays.
  server.SetDefault(ScriptedAnswer::Reply(503, "busy", "Retry-After: 3600\r\n"));
  options.retry.attempts = 1;
  // Still at or above the base delay of 50 ms; a maximum below it would be refused by
  // SetTransportOptions.
  options.retry.maxDelay = std::chrono::milliseconds(200);
  client.SetTransportOptions(options);
  start = Clock::now();
  // When the tries run out the answer is empty text, which is not a number, so the credit query
  // raises.
  EXPECT_THROW((void)client.GetDiscountCredit(), ConvertError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // The first try and its single retry.
  EXPECT_EQ(RequestsTo("GetDiscountCredit"), 2u);
  EXPECT_EQ(client.LastTransportFailure().httpStatus, 503);
}

TEST_F(Reuse, ACallThatCannotConnectIsRetriedWithinItsBound) {
  const std::string closed = testing::ClosedPortUrl();
  auto client = Client(TSendMethod::Post, closed);
  TransportOptions options;
  options.retry.attempts = 2;
  options.retry.baseDelay = std::chrono::milliseconds(100);
  client.SetTransportOptions(options);
  int tries = 0;
  // With no server to record anything, the second hook does the counting: it runs once per try. It
  // holds a reference to tries, which therefore has to outlive the requests.
  client.SetRequestHooks({{}, [&](const RequestRecord&, int, const std::string&) { ++tries; }});
  const auto start = Clock::now();
  EXPECT_THROW((void)client.GetCredit(), ConvertError);
  // The first try and two retries.
  EXPECT_EQ(tries, 3);
  // The first wait is 50 to 100 ms and the second 100 to 200, so 150 is the least.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50 + 100));
  EXPECT_EQ(client.LastTransportFailure().kind, TransportFailureKind::CouldNotConnect);
}

// Waits past what a millisecond count holds are the cap, never a wrapped count that waits
// nothing.
TEST(RetryDelay, SaturatesAtTheCapInsteadOfOverflowing) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr auto kMostMs = std::numeric_limits<milliseconds::rep>::max();
  constexpr auto kMostS = std::numeric_limits<seconds::rep>::max();
  // Retry-After rows have equal bounds because that wait is exact. Back-off rows span half the
  // ceiling to the ceiling: 200 ms at retry 2 gives 400 to 800, and at retry 10 the cap of 5000
  // gives 2500 to 5000. The last row shows that doubling stops after 20 steps: 1 ms at retry 1000
  // has a ceiling of 2^20 ms, although the cap is far higher.
  const struct {
    const char* name;
    milliseconds base, cap;
    int retry;
    // Empty selects the back-off; a value, even 0 seconds, replaces it.
    std::optional<seconds> retryAfter;
    milliseconds low, high;  // the wait is within these, both included
  } rows[] = {
      {"Retry-After as asked", milliseconds(200), milliseconds(5000), 0, seconds(3), milliseconds(3000), milliseconds(3000)},
      {"Retry-After 0", milliseconds(200), milliseconds(5000), 0, seconds(0), milliseconds(0), milliseconds(0)},
      {"Retry-After at the cap", milliseconds(200), milliseconds(5000), 0, seconds(5), milliseconds(5000), milliseconds(5000)},
      {"Retry-After just under a cap of a fraction", milliseconds(0), milliseconds(1500), 0, seconds(1),
       milliseconds(1000), milliseconds(1000)},
      {"Retry-After just over a cap of a fraction", milliseconds(0), milliseconds(1500), 0, seconds(2),
       milliseconds(1500), milliseconds(1500)},
      {"Retry-After of 19 digits", milliseconds(200), milliseconds(5000), 0, seconds(kMostS), milliseconds(5000),
       milliseconds(5000)},
      {"Retry-After that overflows in ms", milliseconds(200), milliseconds(5000), 0, seconds(kMostS / 1000 + 1),
       milliseconds(5000), milliseconds(5000)},
      {"Retry-After of 19 digits, no cap", milliseconds(200), milliseconds(kMostMs), 0, seconds(kMostS),
       milliseconds(kMostMs), milliseconds(kMostMs)},
      {"doubling", milliseconds(200), milliseconds(5000), 2, std::nullopt, milliseconds(400), milliseconds(800)},
      {"doubling to the cap", milliseconds(200), milliseconds(5000), 10, std::nullopt, milliseconds(2500),
       milliseconds(5000)},
      {"doubling a huge base", milliseconds(kMostMs / 2), milliseconds(kMostMs), 20, std::nullopt,
       milliseconds(kMostMs / 2), milliseconds(kMostMs)},
      {"doubling past the tries counted", milliseconds(1), milliseconds(kMostMs), 1'000, std::nullopt,
       milliseconds(1 << 19), milliseconds(1 << 20)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RetryOptions options;
    options.baseDelay = row.base;
    options.maxDelay = row.cap;
    TransportFailure failure;
    failure.kind = TransportFailureKind::HttpStatus;
    failure.httpStatus = 503;
    failure.retryAfter = row.retryAfter;
    // The back-off varies from draw to draw, so one draw could land within the bounds by chance.
    for (int draw = 0; draw < 20; ++draw) {
      const milliseconds wait = detail::RetryDelay(options, row.retry, failure);
      EXPECT_GE(wait, row.low);
      EXPECT_LE(wait, row.high);
    }
  }
}

// The gateway's Retry-After of 19 digits, through libcurl: the tries wait the cap between them.
TEST_F(Reuse, AHugeRetryAfterWaitsTheCap) {
  auto client = Client();
  TransportOptions options;
  options.retry.attempts = 1;
  // With a base of 0 the back-off would wait nothing, so the 300 ms measured below must come from
  // the capped Retry-After.
  options.retry.baseDelay = std::chrono::milliseconds(0);
  options.retry.maxDelay = std::chrono::milliseconds(300);
  client.SetTransportOptions(options);
  // The largest signed 64-bit number, and that number divided by 1000: as seconds, the first
  // overflows when turned into milliseconds and the second just fits. Both must end at the cap.
  for (const char* retryAfter : {"9223372036854775807", "9223372036854775"}) {
    SCOPED_TRACE(retryAfter);
    server.Enqueue(ScriptedAnswer::Reply(503, "busy", std::string("Retry-After: ") + retryAfter + "\r\n"));
    server.Enqueue(ScriptedAnswer::Reply(200, "1500"));
    const auto start = Clock::now();
    EXPECT_EQ(client.GetCredit(), 1500);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  }
}

// Bounds past what libcurl's own types hold mean "as much as can be said".
TEST_F(Reuse, TheLargestBoundsAreTakenAsTheMostTheTransportCanSay) {
  server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  auto client = Client();
  TransportOptions options;
  // Narrowed to a smaller type without a limit, such a value could wrap to a tiny or negative
  // bound. An ordinary answer within these bounds shows that it does not.
  options.connectTimeout = std::chrono::milliseconds::max();
  options.totalTimeout = std::chrono::milliseconds::max();
  options.maxResponseBytes = std::numeric_limits<std::size_t>::max();
  client.SetTransportOptions(options);
  EXPECT_EQ(client.GetCredit(), 1500) << client.LastTransportError();
}

// Bad options are refused when they are set, before a request could use them.
TEST_F(Reuse, RetryOptionsThatCouldNotEndAreRefused) {
  auto client = Client();
  // Each function spoils one field: attempts outside the range at -1 and 11, a negative base
  // delay, and a maximum 1 ms below the base.
  for (const auto& spoil : std::vector<std::function<void(RetryOptions&)>>{
           [](RetryOptions& r) { r.attempts = -1; }, [](RetryOptions& r) { r.attempts = 11; },
           [](RetryOptions& r) { r.baseDelay = std::chrono::milliseconds(-1); },
           [](RetryOptions& r) { r.maxDelay = r.baseDelay - std::chrono::milliseconds(1); }}) {
    // Default options are made anew each time, so an exception comes from that one change and not
    // from an earlier one.
    TransportOptions options;
    spoil(options.retry);
    EXPECT_THROW(client.SetTransportOptions(options), std::invalid_argument);
  }
}

}  // namespace
}  // namespace zelsms
