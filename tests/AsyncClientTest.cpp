// The non-blocking client against real servers on loopback: the bytes it sends beside the
// blocking client's, its results through futures and callbacks, many requests answered out of
// order, what it never sends twice, cancellation, the queue bound, retries on timers, and
// destruction with requests open, callbacks that throw or start requests while the client
// closes, a child process beside the traffic, a forked child, and descriptors running out.
#include <gtest/gtest.h>

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientFixture.h"
#include "ServerThread.h"
#include "Settings.h"
#include "zelsms/AsyncClient.h"

namespace zelsms {
namespace {

using testing::RecordingServer;
using testing::ScriptedAnswer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Month, day, hour, minute and second are single digits and the milliseconds are not zero, so a
// difference in padding or in dropped fractions between the two clients would show when their
// requests are compared.
const TDateTime kSendOn = EncodeDateTime(2016, 2, 3, 8, 3, 5, 7);
const TDateTime kStart = EncodeDateTime(2015, 9, 9);
const TDateTime kEnd = EncodeDateTime(2016, 2, 3, 23, 59, 59, 999);
// Letters outside ASCII, a space and an ampersand must be escaped in a parameter list; an
// ampersand left as it is would end the message and start another parameter.
const std::string kMessage = "تست & more";

// The time-outs are short so that a request that hangs fails its test in about five seconds. Tests
// that make the server stall raise totalTimeout again, or the time-out would complete the request
// before the step under test does.
AsyncOptions Bounded(std::size_t maxConnections = 64) {
  AsyncOptions options;
  options.transport.connectTimeout = 2s;
  options.transport.totalTimeout = 5s;
  options.maxConnections = maxConnections;
  return options;
}

// With the default of 0ms this is a poll that does not block, which is how the tests show that
// something is already complete or still open. It does not consume the value, so get() may follow.
template <typename T>
bool Ready(const std::future<T>& future, std::chrono::milliseconds within = 0ms) {
  return future.wait_for(within) == std::future_status::ready;
}

// Each operation (and a direct request) called on both clients; the async one's future is waited for here, its value
// or error dropped: only the request is compared.
struct WireRow {
  const char* name;
  std::function<void(ZelSmsClass&)> blocking;
  std::function<void(AsyncClient&)> async;
};

// get() blocks until the request is complete, so the caller may read the server's record straight
// afterwards. An exception other than ConvertError still escapes and fails the test.
template <typename T>
void Wait(std::future<T> future) {
  try {
    (void)future.get();
  } catch (const ConvertError&) {
  }
}

// The method is passed on in the direct request alone; the other operations use the one their
// client was constructed with. A new row must give the same arguments on both sides, since the two
// raw requests are compared as they stand.
std::vector<WireRow> AllOperations(TSendMethod method) {
  return {
      {"ExecuteRequest",
       [method](ZelSmsClass& c) { (void)c.ExecuteRequest(c.GatewayAddress() + "/direct", "a=1&b=%20", method); },
       [method](AsyncClient& c) { Wait(c.ExecuteRequest(c.GatewayAddress() + "/direct", "a=1&b=%20", method)); }},
      {"GetCredit", [](ZelSmsClass& c) { (void)c.GetCredit(); }, [](AsyncClient& c) { Wait(c.GetCredit()); }},
      {"GetDiscountCredit", [](ZelSmsClass& c) { (void)c.GetDiscountCredit(); },
       [](AsyncClient& c) { Wait(c.GetDiscountCredit()); }},
      {"GetPanelExpireDate", [](ZelSmsClass& c) { (void)c.GetPanelExpireDate(); },
       [](AsyncClient& c) { Wait(c.GetPanelExpireDate()); }},
      {"GetServertime", [](ZelSmsClass& c) { (void)c.GetServertime(); },
       [](AsyncClient& c) { Wait(c.GetServertime()); }},
      {"GroupSms", [](ZelSmsClass& c) { (void)c.GroupSms("10001234", "0912,0913", kSendOn, 1, "a,b", kMessage); },
       [](AsyncClient& c) { Wait(c.GroupSms("10001234", "0912,0913", kSendOn, 1, "a,b", kMessage)); }},
      {"PtpSms", [](ZelSmsClass& c) { (void)c.PtpSms("10001234", "0912,0913", kSendOn, -2, "", kMessage); },
       [](AsyncClient& c) { Wait(c.PtpSms("10001234", "0912,0913", kSendOn, -2, "", kMessage)); }},
      {"GetReceiveSms", [](ZelSmsClass& c) { (void)c.GetReceiveSms(kStart, kEnd); },
       [](AsyncClient& c) { Wait(c.GetReceiveSms(kStart, kEnd)); }},
      {"ResetReceiveSmsVisitedStatus", [](ZelSmsClass& c) { (void)c.ResetReceiveSmsVisitedStatus(kStart, kEnd); },
       [](AsyncClient& c) { Wait(c.ResetReceiveSmsVisitedStatus(kStart, kEnd)); }},
      {"GetSmsDelivery", [](ZelSmsClass& c) { (void)c.GetSmsDelivery("345394434,2344423"); },
       [](AsyncClient& c) { Wait(c.GetSmsDelivery("345394434,2344423")); }},
  };
}

// The raw request with the server's own port taken out, which is all that may differ.
std::string WithoutPort(std::string raw, std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (auto at = raw.find(address); at != std::string::npos; at = raw.find(address)) raw.replace(at, address.size(), "HOST");
  return raw;
}

class AsyncClientTest : public testing::ClientFixture {
 protected:
  // An empty address means the fixture's own server. Tests keep the client in a unique_ptr so that
  // they can destroy it at a chosen moment with reset() and then look at what its callbacks left
  // behind.
  std::unique_ptr<AsyncClient> Async(AsyncOptions options = Bounded(), TSendMethod method = TSendMethod::Post,
                                     const std::string& address = {}) {
    return std::make_unique<AsyncClient>("user", "s3cret", method, address.empty() ? server.BaseUrl() : address,
                                         std::move(options));
  }
  // Held as a member so that the settings last for the whole test and cover both clients: a date
  // answer such as 03/02/2016 depends on them.
  testing::ScopedSettings dayFirst{testing::DayFirst()};
};

TEST_F(AsyncClientTest, SendsByteForByteWhatTheBlockingClientSends) {
  for (const TSendMethod method : {TSendMethod::Get, TSendMethod::Post}) {
    for (const auto& row : AllOperations(method)) {
      SCOPED_TRACE(std::string(row.name) + (method == TSendMethod::Get ? " by GET" : " by POST"));
      // A fresh pair of servers for each operation leaves exactly one request in each record, so
      // index 0 on one side is the counterpart of index 0 on the other.
      RecordingServer blockingSide;
      RecordingServer asyncSide;
      auto blocking = Client(method, blockingSide.BaseUrl());
      // The server's standard answer need not convert to the type an operation returns. Such an
      // error comes after the request has been recorded, so it does not matter here.
      try {
        row.blocking(blocking);
      } catch (const ConvertError&) {
      }
      auto async = Async(Bounded(), method, asyncSide.BaseUrl());
      row.async(*async);
      const auto expected = blockingSide.Requests();
      const auto got = asyncSide.Requests();
      // These stop the test before index 0 is read from an empty record, and they also catch a
      // client that sends its request twice.
      ASSERT_EQ(expected.size(), 1u);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(WithoutPort(got[0].raw, asyncSide.Port()), WithoutPort(expected[0].raw, blockingSide.Port()));
    }
  }
}

// The expected text is not written in the rows: it is what the blocking client gives for the same
// scripted answer. A row therefore holds the asynchronous client to the blocking one, including
// the wording of its errors.
TEST_F(AsyncClientTest, FuturesAndCallbacksGiveWhatTheBlockingOperationGivesOrRaises) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::function<std::string(AsyncClient&)> viaFuture;    // the value shown as text, or the error's message
    std::function<std::string(AsyncClient&)> viaCallback;
    std::function<std::string(ZelSmsClass&)> blocking;
  } rows[] = {
      {"credit", ScriptedAnswer::Reply(200, "1500"),
       [](AsyncClient& c) { return std::to_string(c.GetCredit().get()); },
       [](AsyncClient& c) {
         // The callback refers to this local promise, which is sound because the lambda does not
         // return until the callback has set it. A callback that was not called would block here
         // for good.
         std::promise<std::string> shown;
         c.GetCredit([&](AsyncResult<std::int32_t> r, const RequestHandle&) { shown.set_value(std::to_string(r.Get())); });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) { return std::to_string(c.GetCredit()); }},
      {"credit not a number", ScriptedAnswer::Reply(200, "12abc"),
       [](AsyncClient& c) {
         try {
           return std::to_string(c.GetDiscountCredit().get());
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         c.GetDiscountCredit([&](AsyncResult<std::int32_t> r, const RequestHandle&) {
           // Get() raises the stored error inside the callback. It has to be caught there and its
           // text put in the promise; if it escaped, the promise would stay unset and the wait
           // below would not end.
           EXPECT_TRUE(r.HasError());
           try {
             shown.set_value(std::to_string(r.Get()));
           } catch (const ConvertError& e) {
             shown.set_value(e.what());
           }
         });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) {
         try {
           return std::to_string(c.GetDiscountCredit());
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       }},
      {"failed exchange in a date query", ScriptedAnswer::Reply(503, "busy"),
       [](AsyncClient& c) {
         try {
           return DateTimeToStr(c.GetServertime().get());
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         c.GetServertime([&](AsyncResult<TDateTime> r, const RequestHandle& h) {
           // The result itself carries just the conversion error that the blocking client would
           // raise. The HTTP status behind it is found through the handle.
           EXPECT_EQ(h.Failure().httpStatus, 503);
           try {
             shown.set_value(DateTimeToStr(r.Get()));
           } catch (const ConvertError& e) {
             shown.set_value(e.what());
           }
         });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) {
         try {
           return DateTimeToStr(c.GetServertime());
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       }},
      {"date", ScriptedAnswer::Reply(200, "03/02/2016 08:03:05"),
       [](AsyncClient& c) { return DateTimeToStr(c.GetPanelExpireDate().get()); },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         c.GetPanelExpireDate([&](AsyncResult<TDateTime> r, const RequestHandle&) { shown.set_value(DateTimeToStr(r.Get())); });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) { return DateTimeToStr(c.GetPanelExpireDate()); }},
      {"failed send is empty text", ScriptedAnswer::Reply(500, "no"),
       [](AsyncClient& c) { return "[" + c.PtpSms("1", "2", kSendOn, 1, "", "x").get() + "]"; },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         // A send that fails is not an error in the result: Get() returns empty text, shown as
         // "[]", and the handle tells why. The brackets keep an empty answer from looking like a
         // missing one.
         c.PtpSms("1", "2", kSendOn, 1, "", "x", [&](AsyncResult<std::string> r, const RequestHandle& h) {
           EXPECT_EQ(h.Failure().kind, TransportFailureKind::HttpStatus);
           EXPECT_FALSE(h.MayHaveReachedGateway()) << "an answer came";
           shown.set_value("[" + r.Get() + "]");
         });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) { return "[" + c.PtpSms("1", "2", kSendOn, 1, "", "x") + "]"; }},
      {"reset", ScriptedAnswer::Reply(200, "True"),
       [](AsyncClient& c) { return std::to_string(c.ResetReceiveSmsVisitedStatus(kStart, kEnd).get()); },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         c.ResetReceiveSmsVisitedStatus(kStart, kEnd, [&](AsyncResult<bool> r, const RequestHandle&) {
           shown.set_value(std::to_string(r.Get()));
         });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) { return std::to_string(c.ResetReceiveSmsVisitedStatus(kStart, kEnd)); }},
      {"date out of range, nothing sent", ScriptedAnswer::Reply(200, "True"),
       [](AsyncClient& c) {
         // The try covers the call as well as get(), so this row accepts the error from either
         // place. The callback version is stricter: the error has to arrive through the callback,
         // with the handle already done.
         try {
           return c.GetReceiveSms(EncodeDateTime(2016, 1, 1), 1e7).get();
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       },
       [](AsyncClient& c) {
         std::promise<std::string> shown;
         c.GetReceiveSms(EncodeDateTime(2016, 1, 1), 1e7, [&](AsyncResult<std::string> r, const RequestHandle& h) {
           EXPECT_TRUE(h.Done());
           try {
             shown.set_value(r.Get());
           } catch (const ConvertError& e) {
             shown.set_value(e.what());
           }
         });
         return shown.get_future().get();
       },
       [](ZelSmsClass& c) {
         try {
           return c.GetReceiveSms(EncodeDateTime(2016, 1, 1), 1e7);
         } catch (const ConvertError& e) {
           return std::string(e.what());
         }
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingServer gateway;
    // Set as the default and not queued once, because three requests in turn use it: blocking, by
    // future and by callback.
    gateway.SetDefault(row.answer);
    auto blocking = Client(TSendMethod::Post, gateway.BaseUrl());
    const std::string expected = row.blocking(blocking);
    auto async = Async(Bounded(), TSendMethod::Post, gateway.BaseUrl());
    EXPECT_EQ(row.viaFuture(*async), expected);
    EXPECT_EQ(row.viaCallback(*async), expected);
  }
}

// A gateway that answers each delivery query after as many milliseconds as its id says, on
// as many threads as requests come at once.
class SlowGateway {
 public:
  SlowGateway() {
    // A handler sleeps on its pool thread. 128 threads are more than the 16 connections the tests
    // using this class allow, so no request is held up behind another one's sleep.
    _server.new_task_queue = [] { return new httplib::ThreadPool(128); };  // owned by the server
    _server.Get("/fa/publicapi/GetSmsDelivery", [this](const httplib::Request& request, httplib::Response& response) {
      ++_requests;
      const std::string id = request.get_param_value("zelIds");
      // The remainder is the delay and the thousands make the id unique: 39010 and 38020 sleep 10
      // ms and 20 ms, and their answers still tell them apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(id) % 1000));
      response.set_content("[" + id + "]", "text/plain");
    });
    // The port is bound before the thread starts, so BaseUrl() is valid as soon as the constructor
    // returns.
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread.emplace(_server);
  }
  [[nodiscard]] std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }
  [[nodiscard]] int Requests() const { return _requests.load(); }

 private:
  httplib::Server _server;
  int _port = 0;
  std::atomic<int> _requests{0};
  // Declared last so that it is destroyed first, while the server and the counter it works with
  // still exist.
  std::optional<testing::ServerThread> _thread;
};

TEST_F(AsyncClientTest, ManyRequestsInFlightAreAnsweredOutOfOrderEachWithItsOwnAnswer) {
  SlowGateway gateway;
  // 16 connections: Debian's cpp-httplib listens with a backlog of 5, which turns away a
  // larger burst for a second or more. The other requests wait at libcurl for a connection.
  auto client = Async(Bounded(16), TSendMethod::Get, gateway.BaseUrl());
  constexpr int kRequests = 40;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<std::string>> answers;
  // The first request gets id 400 and sleeps 400 ms; the last, with i = 39, gets 39010 and sleeps
  // 10 ms. The same formula is repeated below to work out the expected answers.
  for (int i = 0; i < kRequests; ++i) {
    // Later requests are answered sooner.
    const int id = (kRequests - i) * 10 + i * 1000;
    // Each id is asked for twice, here by callback and then by future, which is why the gateway
    // counts 2 * kRequests at the end. The index is captured by value because the loop variable
    // changes before the answer comes.
    client->GetSmsDelivery(std::to_string(id), [&, i](AsyncResult<std::string> r, const RequestHandle& h) {
      EXPECT_EQ(h.Failure().kind, TransportFailureKind::None) << h.Failure().reason;
      std::lock_guard lock(mutex);
      order.push_back(i);
      (void)r;
    });
    answers.push_back(client->GetSmsDelivery(std::to_string(id)));
  }
  for (int i = 0; i < kRequests; ++i) {
    const int id = (kRequests - i) * 10 + i * 1000;
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), "[" + std::to_string(id) + "]");
  }
  // The futures being complete says nothing about the callbacks, so they are awaited separately.
  // The ten-second limit turns a lost callback into a failed size check instead of a hang.
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    {
      std::lock_guard lock(mutex);
      if (order.size() == kRequests) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Once the client is destroyed no callback can run any more, so the order is read from here on
  // without the lock.
  client.reset();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRequests));
  std::vector<int> asked(order);
  std::sort(asked.begin(), asked.end());
  // The callbacks record their place in the asking order, so the sorted copy is that order.
  // Request 0 sleeps 400 ms while request 7 needs 330 ms and is among the first 16 started, so
  // request 0 should not come first.
  EXPECT_NE(order, asked) << "answers came in the order they were asked";
  EXPECT_NE(order.front(), 0);
  EXPECT_EQ(gateway.Requests(), 2 * kRequests);
}

// A kept connection that the gateway closes after reading a whole request, with no answer:
// libcurl would send the request again on a fresh connection by itself.
TEST_F(AsyncClientTest, WhatChangesSomethingReachesTheGatewayOnceOnADeadKeptConnection) {
  const struct {
    const char* segment;
    std::function<std::string(AsyncClient&, RequestHandle*)> call;
    // How many requests the gateway should see for this path: 1 where sending twice could act
    // twice, 2 where a query may be repeated. The direct POST counts as the first kind, because
    // the client cannot tell what it does.
    std::size_t sent;
  } rows[] = {
      {"GroupSms", [](AsyncClient& c, RequestHandle* h) { return c.GroupSms("1", "2", kSendOn, 1, "", "x", h).get(); }, 1},
      {"PtpSms", [](AsyncClient& c, RequestHandle* h) { return c.PtpSms("1", "2", kSendOn, 1, "", "x", h).get(); }, 1},
      {"resetReceiveSmsVisitedStatus",
       [](AsyncClient& c, RequestHandle* h) {
         return std::string(c.ResetReceiveSmsVisitedStatus(kStart, kEnd, h).get() ? "True" : "");
       }, 1},
      {"direct",
       [](AsyncClient& c, RequestHandle* h) {
         return c.ExecuteRequest(c.GatewayAddress() + "/fa/publicapi/direct", "a=b", TSendMethod::Post, h).get();
       }, 1},
      // A query is sent again on a fresh connection, and answered there.
      {"GetSmsDelivery", [](AsyncClient& c, RequestHandle* h) { return c.GetSmsDelivery("1", h).get(); }, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.segment);
    RecordingServer gateway;
    // The three answers follow the steps of a row: the first leaves the connection open, the
    // second swallows the request under test, and the default serves a repeat if one comes.
    gateway.Enqueue(ScriptedAnswer::KeepAlive(200, "1500"));
    gateway.Enqueue(ScriptedAnswer::Raw(""));  // reads the request, closes, answers nothing
    gateway.SetDefault(ScriptedAnswer::Reply(200, "True"));
    // One connection at most, so that the request under test has to reuse the kept one and does
    // not open its own.
    auto client = Async(Bounded(1), TSendMethod::Post, gateway.BaseUrl());
    // Waited for before the next call, because the connection is free for reuse only after its
    // answer has been read. It also takes the first scripted answer, leaving the silent one for
    // the row.
    ASSERT_EQ(client->GetCredit().get(), 1500);
    RequestHandle handle;
    const std::string answer = row.call(*client, &handle);
    std::size_t toSegment = 0;
    // Counted by path so that the credit query that opened the connection is left out.
    for (const auto& request : gateway.Requests()) {
      toSegment += request.Path() == std::string("/fa/publicapi/") + row.segment ? 1 : 0;
    }
    EXPECT_EQ(toSegment, row.sent);
    if (row.sent == 1) {
      // The reset operation returns false here, which its row turns into empty text, so the four
      // rows can share this check. The gateway did read the request, so the handle must say that
      // it may have arrived.
      EXPECT_EQ(answer, "");
      EXPECT_EQ(handle.Failure().kind, TransportFailureKind::Protocol);
      EXPECT_NE(handle.Failure().reason.find("it was not sent again"), std::string::npos) << handle.Failure().reason;
      EXPECT_TRUE(handle.MayHaveReachedGateway());
    } else {
      EXPECT_EQ(answer, "True") << handle.Failure().reason;
      // The kept connection and the fresh one: the repeat did not go over the dead connection.
      EXPECT_EQ(gateway.Connections(), 2u);
    }
  }
}

TEST_F(AsyncClientTest, ACancelledRequestIsNotSentBeforeItLeavesAndIsStoppedAfter) {
  // The first request is read and then left unanswered. With maxInFlight at 1 it holds the single
  // place, so the second request stays in the queue for as long as the test needs.
  server.Enqueue(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  AsyncOptions options = Bounded();
  options.maxInFlight = 1;
  // Longer than the waits in this test put together, so that the stalled send ends by Cancel() and
  // not by its time-out.
  options.transport.totalTimeout = 30s;
  auto client = Async(options);
  RequestHandle onTheWire;
  RequestHandle queued;
  auto send = client->GroupSms("1", "2", kSendOn, 1, "", "x", &onTheWire);
  // The send must have arrived before anything is cancelled; otherwise it could still be in the
  // state where cancelling reports that nothing was sent.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  auto query = client->GetSmsDelivery("7", &queued);
  EXPECT_FALSE(queued.Done());

  queued.Cancel();
  // The wait allows for the cancellation being carried out on the event thread, after Cancel() has
  // returned.
  ASSERT_TRUE(Ready(query, 5000ms));
  EXPECT_EQ(query.get(), "");
  EXPECT_TRUE(queued.Cancelled());
  EXPECT_EQ(queued.Failure().reason, "cancelled before it was sent");
  EXPECT_FALSE(queued.MayHaveReachedGateway());
  // The freed queue place must not disturb the request on the wire: cancelling works on one handle
  // alone.
  EXPECT_FALSE(onTheWire.Done());

  onTheWire.Cancel();
  ASSERT_TRUE(Ready(send, 5000ms));
  EXPECT_EQ(send.get(), "");
  EXPECT_TRUE(onTheWire.Cancelled());
  EXPECT_EQ(onTheWire.Failure().kind, TransportFailureKind::Other);
  EXPECT_EQ(onTheWire.Failure().reason, "cancelled after it was sent; the gateway may have received it");
  EXPECT_TRUE(onTheWire.MayHaveReachedGateway());

  // Cancelling what is done changes nothing, and the client goes on.
  onTheWire.Cancel();
  EXPECT_EQ(onTheWire.Failure().reason, "cancelled after it was sent; the gateway may have received it");
  // The stalled answer was used up by the send, so this default serves the credit query. That
  // query also shows that the cancelled send gave its in-flight place back.
  server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  EXPECT_EQ(client->GetCredit().get(), 1500);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the cancelled query was sent";
  EXPECT_EQ(requests[1].Path(), "/fa/publicapi/getCredit");
}

TEST_F(AsyncClientTest, AQueryCancelledWhileItWaitsToBeRetriedIsNotSentAgain) {
  // The gateway asks for 30 s and maxDelay allows that much, so the query sits on its retry timer
  // during the whole test. With three attempts, two more tries would follow if the cancellation
  // did not stop them.
  server.SetDefault(ScriptedAnswer::Reply(503, "busy", "Retry-After: 30\r\n"));
  AsyncOptions options = Bounded();
  options.transport.retry.attempts = 3;
  options.transport.retry.maxDelay = 30s;
  auto client = Async(options);
  RequestHandle waiting;
  auto credit = client->GetCredit(&waiting);
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // Besides the check, these 200 ms let the 503 be read and the timer be set. Cancelled sooner,
  // the query could still count as on the wire and end with another reason.
  EXPECT_FALSE(Ready(credit, 200ms)) << "not waiting for the retry";
  waiting.Cancel();
  ASSERT_TRUE(Ready(credit, 5000ms));
  // A query for a number has no empty value to fall back on, so a cancelled one raises; the
  // delivery query in the test above gave empty text.
  EXPECT_THROW((void)credit.get(), ConvertError);
  EXPECT_TRUE(waiting.Cancelled());
  EXPECT_EQ(waiting.Failure().reason, "cancelled while it waited to be tried again");
  EXPECT_FALSE(waiting.MayHaveReachedGateway()) << "its one try was answered";
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(AsyncClientTest, PastTheQueueBoundARequestFailsAtOnceAndNothingOfItIsSent) {
  server.Enqueue(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  AsyncOptions options = Bounded();
  options.maxInFlight = 1;
  // One request on the wire and two in the queue make three that are accepted; the fourth is the
  // first to be refused.
  options.maxQueued = 2;
  options.transport.totalTimeout = 30s;
  auto client = Async(options);
  std::vector<RequestHandle> handles(4);
  std::vector<std::future<std::string>> answers;
  answers.push_back(client->GetSmsDelivery("1", &handles[0]));
  ASSERT_TRUE(server.WaitForRequests(1, 5s));  // on the wire, out of the queue
  answers.push_back(client->GetSmsDelivery("2", &handles[1]));
  answers.push_back(client->GetSmsDelivery("3", &handles[2]));

  answers.push_back(client->GetSmsDelivery("4", &handles[3]));
  // Polled without a wait: the refusal has to be complete when the call returns, not handed to the
  // event thread.
  ASSERT_TRUE(Ready(answers[3])) << "the call returned before the refusal";
  EXPECT_EQ(answers[3].get(), "");
  EXPECT_EQ(handles[3].Failure().reason, "the request queue is full (maxQueued requests waiting)");
  EXPECT_FALSE(handles[3].MayHaveReachedGateway());
  // A plain bool is enough because the refusal runs the callback on this thread, inside GetCredit.
  // A callback delayed to the event thread would leave it false at the check.
  bool calledAtOnce = false;
  client->GetCredit([&](AsyncResult<std::int32_t> r, const RequestHandle& h) {
    calledAtOnce = r.HasError() && h.Failure().reason == handles[3].Failure().reason;
  });
  EXPECT_TRUE(calledAtOnce);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(handles[i].Done()) << i;

  // Closing completes the stalled request and the two queued ones. The server's count of one
  // afterwards shows that the freed place did not let a queued request go out.
  client.reset();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(handles[i].Done());
    EXPECT_EQ(answers[i].get(), "");
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(AsyncClientTest, DestructionCompletesEveryOpenRequestAsClosedWithoutWaitingForTheGateway) {
  server.SetDefault(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  AsyncOptions options = Bounded();
  // Forty requests are started and four may be in flight, so closing meets both requests on the
  // wire and requests still in the queue. The three attempts make sure that being closed is not
  // taken for a failure to retry.
  options.maxInFlight = 4;
  options.transport.totalTimeout = 60s;
  options.transport.retry.attempts = 3;
  auto client = Async(options);
  constexpr int kCallbacks = 20;
  std::atomic<int> called{0};
  // Sized in advance because the client is given pointers to the elements; growing the vector
  // during the loop would move them.
  std::vector<RequestHandle> handles(kCallbacks);
  std::vector<std::future<std::int32_t>> futures;
  for (int i = 0; i < kCallbacks; ++i) {
    client->GetCredit([&](AsyncResult<std::int32_t> r, const RequestHandle& h) {
      // A correct call adds 1 and a wrong one 100, so one sum checks both number and kind: 20
      // correct calls give 20, one of them wrong gives 119, one called twice gives 21.
      called += r.HasError() && h.Cancelled() ? 1 : 100;
    }, &handles[static_cast<std::size_t>(i)]);
    futures.push_back(client->GetDiscountCredit());
  }
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  const auto start = Clock::now();
  client.reset();
  // Far below any of the client's time-outs: it waited for none.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(called.load(), kCallbacks) << "each callback once, as closed";
  for (auto& handle : handles) {
    // Tests for a prefix. What follows it is left open, since some of these requests were sent and
    // others were not.
    EXPECT_EQ(handle.Failure().reason.rfind("client closed", 0), 0u) << handle.Failure().reason;
  }
  // Polled after the client is gone: the futures must have been completed by the destructor and
  // stay readable without the client.
  for (auto& future : futures) {
    ASSERT_TRUE(Ready(future));
    EXPECT_THROW((void)future.get(), ConvertError);
  }
}

TEST_F(AsyncClientTest, QueriesAreRetriedOnTimersWhileOtherRequestsGoOn) {
  server.Enqueue(ScriptedAnswer::Reply(503, "busy", "Retry-After: 1\r\n"));
  server.Enqueue(ScriptedAnswer::Reply(200, "1500"));
  // A second server, because the next scripted answer of the first belongs to the retry; another
  // request sent there would take the 1500 meant for it.
  RecordingServer other;
  other.SetDefault(ScriptedAnswer::Reply(200, "[3]"));
  AsyncOptions options = Bounded();
  options.transport.retry.attempts = 2;
  // Above the one second the gateway asks for, so the retry waits the full Retry-After.
  options.transport.retry.maxDelay = 1500ms;
  auto client = Async(options);

  const auto start = Clock::now();
  auto credit = client->GetCredit();
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // While the credit query waits out its Retry-After, the event thread serves others.
  auto delivery = client->ExecuteRequest(other.BaseUrl() + "/fa/publicapi/GetSmsDelivery", "", TSendMethod::Post);
  ASSERT_TRUE(Ready(delivery, 5000ms));
  EXPECT_EQ(delivery.get(), "[3]");
  // This holds if the other answer came within the one-second wait. An event thread that slept
  // through the retry delay would have delivered it too late.
  EXPECT_FALSE(Ready(credit)) << "the Retry-After was not waited for";
  EXPECT_EQ(credit.get(), 1500);
  // Measured from before the first try, so it includes the whole Retry-After.
  EXPECT_GE(Clock::now() - start, 1000ms);
  EXPECT_EQ(server.Requests().size(), 2u);

  // A send is answered 503 with Retry-After too, and goes once.
  server.SetDefault(ScriptedAnswer::Reply(503, "busy", "Retry-After: 1\r\n"));
  RequestHandle send;
  // The client still has two attempts configured, so it is the kind of operation that stops the
  // repeat: the total goes from two requests to three, not four.
  EXPECT_EQ(client->GroupSms("1", "2", kSendOn, 1, "", "x", &send).get(), "");
  EXPECT_EQ(send.Failure().httpStatus, 503);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(AsyncClientTest, HooksSeeEachRequestWithThePasswordHiddenAndMayHoldItBack) {
  AsyncOptions options = Bounded();
  std::mutex mutex;
  std::vector<std::string> seen;
  // Hooks run on the event thread, hence the lock. The list and the mutex are captured by
  // reference and declared before the client, so they outlive it.
  options.hooks.beforeSend = [&](const RequestRecord& record) {
    std::lock_guard lock(mutex);
    seen.push_back(record.url + " " + record.parameters);
    // Returning false holds a request back; here that happens to GroupSms, while the credit query
    // passes.
    return record.url.find("GroupSms") == std::string::npos;
  };
  options.hooks.afterAnswer = [&](const RequestRecord&, int status, const std::string&) {
    std::lock_guard lock(mutex);
    seen.push_back(std::to_string(status));
  };
  server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  auto client = Async(options, TSendMethod::Get);
  EXPECT_EQ(client->GetCredit().get(), 1500);
  RequestHandle held;
  EXPECT_EQ(client->GroupSms("1", "2", kSendOn, 1, "", "x", &held).get(), "");
  EXPECT_EQ(held.Failure().reason, "held back before sending");
  client.reset();
  // Two entries for the credit query, before and after, and one for the held send: afterAnswer is
  // not called for a request that did not leave.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], server.BaseUrl() + "/fa/publicapi/getCredit username=user&password=***");
  EXPECT_EQ(seen[1], "200");
  EXPECT_EQ(seen[2].rfind(server.BaseUrl() + "/fa/publicapi/GroupSms username=user&password=***&", 0), 0u) << seen[2];
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(AsyncClientTest, RefusesBoundsOutOfRange) {
  // Each row breaks one bound and leaves the rest at their defaults, so the exception has to come
  // from that field and must name it.
  const struct {
    const char* field;
    std::function<void(AsyncOptions&)> set;
  } rows[] = {
      {"maxInFlight", [](AsyncOptions& o) { o.maxInFlight = 0; }},
      {"maxConnections", [](AsyncOptions& o) { o.maxConnections = 0; }},
      {"maxQueued", [](AsyncOptions& o) { o.maxQueued = 0; }},
      {"totalTimeout", [](AsyncOptions& o) { o.transport.totalTimeout = 0ms; }},
      {"retry.attempts", [](AsyncOptions& o) { o.transport.retry.attempts = 11; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    AsyncOptions options;
    row.set(options);
    try {
      (void)Async(options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(row.field), std::string::npos) << e.what();
    }
  }
}

// Run under ThreadSanitizer by tests/run-sanitized.sh thread: requests started, cancelled and
// read from several threads at once, with callbacks starting more.
TEST_F(AsyncClientTest, RequestsMayBeStartedAndCancelledFromSeveralThreads) {
  SlowGateway gateway;
  AsyncOptions options = Bounded(16);
  options.maxInFlight = 16;
  auto client = Async(options, TSendMethod::Get, gateway.BaseUrl());
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> cancelled{0};
  std::atomic<int> nested{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Sized before the loop, since the client gets pointers into it while requests are still
      // open.
      std::vector<RequestHandle> handles(kEach);
      std::vector<std::future<std::string>> futures;
      for (int i = 0; i < kEach; ++i) {
        // The number t * kEach + i is unique across threads, and the remainder is a delay of 0 to
        // 2 ms. For t = 1 and i = 5 the id is 45002, answered after 2 ms.
        const std::string id = std::to_string(1000 * (t * kEach + i) + i % 3);
        futures.push_back(client->GetSmsDelivery(id, &handles[static_cast<std::size_t>(i)]));
        if (i % 5 == 0) handles[static_cast<std::size_t>(i)].Cancel();
        if (i % 8 == 0) {
          // A callback that starts a request of its own.
          client->GetSmsDelivery(id, [&, id](AsyncResult<std::string>, const RequestHandle&) {
            // The id is copied at both levels because the loop's string is gone when the callbacks
            // run. The client and the counter are taken by reference, so the test has to wait for
            // these callbacks before it leaves.
            client->GetSmsDelivery(id, [&, id](AsyncResult<std::string> r, const RequestHandle&) {
              EXPECT_EQ(r.Get(), "[" + id + "]");
              ++nested;
            });
          });
        }
      }
      for (std::size_t i = 0; i < futures.size(); ++i) {
        const std::string answer = futures[i].get();
        // Asked of the handle and not worked out from i % 5, because a cancellation may come after
        // the answer and then has no effect.
        if (handles[i].Cancelled()) {
          ++cancelled;
          EXPECT_EQ(answer, "");
        } else {
          EXPECT_EQ(answer, "[" + std::to_string(1000 * (t * kEach + static_cast<int>(i)) + static_cast<int>(i) % 3) + "]")
              << handles[i].Failure().reason;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(cancelled.load(), 0);
  // The division rounds up: i = 0, 8, 16, 24 and 32 start a nested request, (40 + 7) / 8 = 5 per
  // thread, 30 in total. Joining the threads does not wait for these, hence the loop that follows.
  const int expectedNested = kThreads * ((kEach + 7) / 8);
  for (const auto until = Clock::now() + 20s; nested.load() < expectedNested && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(nested.load(), expectedNested);
}

// Destruction refuses, one by one, every request that a callback starts on failure: each
// refusal's callback starts the next. Completed one after another, never inside each other,
// however many there are (this depth overflowed the stack when they nested).
TEST_F(AsyncClientTest, DestructionWhileCallbacksStartRequestsOnFailureDoesNotNest) {
  server.SetDefault(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  AsyncOptions options = Bounded();
  options.maxInFlight = 1;
  options.transport.totalTimeout = 60s;
  auto client = Async(options);
  // The unique_ptr cannot be used inside the callbacks: reset() stores null in it before it
  // deletes the client.
  AsyncClient* closing = client.get();  // a callback's own pointer, valid until the destructor returns
  constexpr int kDepth = 100'000;
  int refused = 0;
  bool allClosed = true;
  // The function refers to itself and is handed to the client again in each call, so it and the
  // two counters must exist until reset() has returned.
  std::function<void(AsyncResult<std::int32_t>, const RequestHandle&)> again =
      [&](AsyncResult<std::int32_t> r, const RequestHandle& h) {
        allClosed = allClosed && r.HasError() && h.Failure().reason.rfind("client closed", 0) == 0;
        // The chain ends by itself: the call that brings the count to kDepth starts no further
        // request, so exactly kDepth callbacks are expected.
        if (++refused < kDepth) closing->GetCredit(again);
      };
  client->GetCredit(again);
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  client.reset();
  EXPECT_EQ(refused, kDepth);
  EXPECT_TRUE(allClosed);
}

// Every way a request can complete, with a callback that throws: the exception goes nowhere,
// neither to the caller nor out of the event thread, which serves the next request.
TEST_F(AsyncClientTest, ACallbackThatThrowsIsDroppedOnEveryPath) {
  const struct {
    const char* path;
    std::function<void(AsyncClient&, AsyncCallback<std::string>)> start;
    std::function<void(AsyncOptions&)> options;
  } rows[] = {
      {"a date out of range, refused at once",
       [](AsyncClient& c, AsyncCallback<std::string> done) {
         c.GroupSms("1", "2", -1e12, 1, "", "x", std::move(done));
       }, nullptr},
      {"a date window out of range, refused at once",
       [](AsyncClient& c, AsyncCallback<std::string> done) { c.GetReceiveSms(kStart, 1e7, std::move(done)); },
       nullptr},
      {"held back by a hook, on the event thread",
       [](AsyncClient& c, AsyncCallback<std::string> done) { c.GetSmsDelivery("1", std::move(done)); },
       [](AsyncOptions& o) {
         // The delivery query has parameters and is held back. The follow-up request further down
         // passes empty parameters, so the same hook lets it through.
         o.hooks.beforeSend = [](const RequestRecord& r) { return r.parameters.empty(); };
       }},
      {"answered, on the event thread",
       [](AsyncClient& c, AsyncCallback<std::string> done) { c.GetSmsDelivery("1", std::move(done)); }, nullptr},
      {"past the queue bound, refused at once",
       [](AsyncClient& c, AsyncCallback<std::string> done) {
         // One place on the wire and one in the queue are taken by the first fillers, so the last
         // request finds the queue full unless an answer frees a place in between. The checks
         // below hold in either case.
         for (int i = 0; i < 3; ++i) c.GetSmsDelivery("1", [](AsyncResult<std::string>, const RequestHandle&) {});
         c.GetSmsDelivery("1", std::move(done));
       },
       [](AsyncOptions& o) {
         o.maxInFlight = 1;
         o.maxQueued = 1;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RecordingServer gateway;
    gateway.SetDefault(ScriptedAnswer::Reply(200, "[1]"));
    AsyncOptions options = Bounded();
    if (row.options) row.options(options);
    auto client = Async(options, TSendMethod::Post, gateway.BaseUrl());
    std::promise<void> called;
    // For the rows refused at once the callback runs inside this call, so an exception let through
    // would surface here. The promise is set before the throw, as nothing after it would run.
    EXPECT_NO_THROW(row.start(*client, [&](AsyncResult<std::string>, const RequestHandle&) {
      called.set_value();
      throw std::runtime_error("a callback's own failure");
    }));
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    // The client goes on: a request after it is answered (once the queue has room again).
    std::string next;
    // A refusal because of the full queue is the one failure that is tried again; another reason
    // stops the test at once. Without the loop, the last row could fail just because its fillers
    // were still open.
    for (const auto until = Clock::now() + 5s; next.empty() && Clock::now() < until;) {
      RequestHandle handle;
      auto answer = client->ExecuteRequest(gateway.BaseUrl() + "/fa/publicapi/GetSmsDelivery", "", TSendMethod::Post,
                                           &handle);
      ASSERT_TRUE(Ready(answer, 5000ms));
      next = answer.get();
      if (next.empty()) {
        ASSERT_EQ(handle.Failure().reason, "the request queue is full (maxQueued requests waiting)");
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(next, "[1]");
  }
}

// A hook that fails after a request left does not make it read as never sent, whatever the
// gateway answered: a caller that sends again on "not reached" would send it twice.
TEST_F(AsyncClientTest, AnAfterAnswerHookThatThrowsLeavesASentRequestMaybeReached) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
  } rows[] = {
      {"answered", ScriptedAnswer::Reply(200, "1")},
      {"refused by the gateway", ScriptedAnswer::Reply(500, "no")},
      {"no answer", ScriptedAnswer::Raw("")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingServer gateway;
    gateway.SetDefault(row.answer);
    AsyncOptions options = Bounded();
    // The hook throws after the exchange is over, on the event thread, so the client has to turn
    // the exception into a result for the request.
    options.hooks.afterAnswer = [](const RequestRecord&, int, const std::string&) {
      throw std::runtime_error("a logger's own failure");
    };
    auto client = Async(options, TSendMethod::Post, gateway.BaseUrl());
    RequestHandle send;
    // The result is empty even for the row answered 200: a failed hook makes the request a failure
    // although the gateway accepted it.
    EXPECT_EQ(client->PtpSms("1", "2", kSendOn, 1, "", "x", &send).get(), "");
    EXPECT_EQ(gateway.Requests().size(), 1u);
    // This matters most for the row answered 500. Without a failing hook such a send reads as not
    // reached, as the table of futures and callbacks above expects.
    EXPECT_TRUE(send.MayHaveReachedGateway());
    EXPECT_EQ(send.Failure().kind, TransportFailureKind::Other);
    EXPECT_EQ(send.Failure().reason,
              "a request hook failed after the request was sent; the gateway may have received it");
  }
}

// The number, CPU clock and name of the thread that runs callbacks.
struct EventThread {
  clockid_t clock{};
  pid_t tid = 0;
};

// The clock given here counts the time a thread spends on a processor, so it stands still while
// that thread sleeps. Two readings with a pause between them show whether it was busy.
double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The inodes of the sockets process `pid` holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  // The links read like "socket:[12345]": 8 characters of prefix and one closing bracket are cut
  // off, 14 - 9 = 5 characters remain. A link that cannot be read gives an empty string and is
  // skipped, since descriptors may close during the walk.
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The inodes of TCP sockets on this machine whose far end is `port` on loopback: the client's
// side of its connections to a server there.
std::set<std::string> ConnectionInodesTo(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char far[16];
  std::snprintf(far, sizeof far, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Split at blanks, the inode is the tenth field; the two queue sizes are joined by a colon and
    // count as one, and so are the timer's two values.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The far end is compared because the server's own sockets carry this port as their near end.
    // They are in this process too and must not be counted as the client's.
    if (remote == far) inodes.insert(inode);
  }
  return inodes;
}

// A child that a program starts while requests run: it must hold none of the client's
// connections, and the event thread must not spin while the child lives (a closed socket whose
// copy the child kept stayed readable in epoll, with no number left to remove it by).
TEST_F(AsyncClientTest, AChildStartedDuringTrafficHoldsNoConnectionAndTheEventThreadStaysIdle) {
  server.SetDefault(ScriptedAnswer::Reply(200, "1500"));  // each connection closed after its answer
  AsyncOptions options = Bounded(16);
  options.maxInFlight = 16;
  auto client = Async(options);
  // The event thread can only be identified from inside it, so a first callback reports its clock.
  // Waiting for that also makes sure the thread is running before the traffic starts.
  std::promise<EventThread> eventThread;
  client->GetCredit([&](AsyncResult<std::int32_t>, const RequestHandle&) {
    EventThread self;
    pthread_getcpuclockid(pthread_self(), &self.clock);
    self.tid = static_cast<pid_t>(::gettid());
    eventThread.set_value(self);
  });
  const EventThread loop = eventThread.get_future().get();

  constexpr int kRequests = 1000;
  std::atomic<int> done{0};
  for (int i = 0; i < kRequests; ++i) {
    client->GetSmsDelivery("1", [&](AsyncResult<std::string>, const RequestHandle&) { ++done; });
  }
  // Twenty answers show that connections are being opened and closed at this moment, which is when
  // a descriptor could slip into the child.
  for (const auto until = Clock::now() + 10s; done.load() < 20 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  pid_t child = 0;
  char sleep[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  // No file actions are given, so the child inherits each descriptor that is not marked
  // close-on-exec; nothing on this side closes one for it.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // Ends the child on every way out of the test, including a failed assertion, and waits for it so
  // that no zombie remains.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  // The remaining requests are finished while the child is alive, so that sockets are closed by
  // the client at a time when a copy could still exist.
  for (const auto until = Clock::now() + 60s; done.load() < kRequests && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(done.load(), kRequests);

  std::set<std::string> held;
  // A socket kept open by a copy in the child is still listed here after the client closed its
  // own. Comparing with this list leaves out server sockets the child may have inherited.
  const std::set<std::string> ours = ConnectionInodesTo(server.Port());
  for (const std::string& inode : SocketInodes(child)) {
    if (ours.count(inode) > 0) held.insert(inode);
  }
  EXPECT_TRUE(held.empty()) << held.size() << " of the client's connections are held by the child";

  // Idle beside the child: a spinning thread would spend about a CPU-second here (or whatever
  // share a loaded machine gives it).
  const double before = CpuSeconds(loop.clock);
  std::this_thread::sleep_for(1500ms);
  const double spent = CpuSeconds(loop.clock) - before;
  EXPECT_LT(spent, 0.15) << "the event thread spun while the child lived";
}

// A process forked from the one that made the client has no event thread: its requests fail
// at once with the reason, and it may destroy the client.
TEST_F(AsyncClientTest, ARequestFromAForkedChildFailsAtOnce) {
  server.SetDefault(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  auto client = Async();
  auto open = client->GetCredit();  // on the wire when the process forks
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // After fork() the child has just the thread that called it, so a request handed to the event
  // thread there would wait for ever.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RequestHandle handle;
    auto credit = client->GetSmsDelivery("1", &handle);
    // The child reports through its exit code, because a failed expectation recorded in its copy
    // of the test framework would not be seen by the parent.
    int code = 0;
    if (credit.wait_for(0ms) != std::future_status::ready) code = 2;
    else if (!credit.get().empty()) code = 3;
    else if (handle.Failure().reason.find("fork") == std::string::npos) code = 4;
    else if (handle.MayHaveReachedGateway()) code = 5;
    client.reset();
    // Leaves without running destructors or exit handlers, so the child does not take down the
    // fixture's server or go on with the remaining tests. The client is destroyed before it, so
    // that a destructor that hung would be noticed.
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not at once, 3: text, 4: reason, 5: reached";
  // The parent's client goes on.
  EXPECT_FALSE(Ready(open));
  client.reset();
  EXPECT_THROW((void)open.get(), ConvertError);
  // The parent's own query is the single request: the child's attempt sent nothing.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// More connections than descriptors left: the requests that find none say so.
TEST_F(AsyncClientTest, ARequestThatFindsNoDescriptorLeftSaysSo) {
  server.SetDefault(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  AsyncOptions options = Bounded(64);
  options.maxInFlight = 64;
  // The server does not answer, so the requests that do get a connection end by this time-out.
  // That is what brings the waits below to an end.
  options.transport.totalTimeout = 2s;
  auto client = Async(options);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // A few descriptors above those open now: some connections get one, the rest none.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  // The limit is on descriptor numbers and holds for the whole process, so the test server's side
  // of a connection draws on the same eight places.
  limit.rlim_cur = open + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<RequestHandle> handles(64);
  std::vector<std::future<std::string>> answers;
  for (auto& handle : handles) answers.push_back(client->GetSmsDelivery("1", &handle));
  // The requests must be over before the limit is raised again, or late ones would find a
  // descriptor. It is restored before the results are checked, so that a failed check does not
  // leave the other tests short.
  for (auto& answer : answers) answer.wait();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t ranOut = 0;
  for (const auto& handle : handles) {
    // Requests that got a connection timed out and have another reason, so they are passed over;
    // the count afterwards makes sure that at least one did run out.
    if (handle.Failure().reason.find("EMFILE") == std::string::npos) continue;
    ++ranOut;
    EXPECT_EQ(handle.Failure().kind, TransportFailureKind::CouldNotConnect);
    EXPECT_NE(handle.Failure().reason.find("no descriptor left for a connection"), std::string::npos);
  }
  EXPECT_GT(ranOut, 0u);
  // Looks for libcurl's general text in all 64 results: a request that failed for want of a
  // descriptor must not be reported as if the server could not be reached.
  for (const auto& handle : handles) {
    EXPECT_EQ(handle.Failure().reason.find("Couldn't connect"), std::string::npos) << handle.Failure().reason;
  }
}

}  // namespace
}  // namespace zelsms
