// The non-blocking client after its event thread ended on a failure of its own (allocation
// is the one failure a turn can have): every request still open completes as closed, and
// every later one fails at once, instead of waiting in a queue that no thread reads.
//
// The failure is made real: this program's operator new throws std::bad_alloc once, on the
// event thread, when a callback there asks it to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>

#include "RecordingServer.h"
#include "zelsms/AsyncClient.h"

namespace {

thread_local bool tFailNextAllocation = false;

}  // namespace

void* operator new(std::size_t size) {
  if (tFailNextAllocation) {
    tFailNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The pair replaces the library's: what this operator new gives is malloc's, so free is right,
// which the compiler cannot tell from the replaced one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace zelsms {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServer;
using testing::ScriptedAnswer;

TEST(AsyncTurnFailureTest, AfterTheEventThreadEndedEveryRequestFailsAtOnceAsClosed) {
  RecordingServer gateway;
  gateway.SetDefault(ScriptedAnswer::Reply(200, "[1]"));
  AsyncOptions options;
  options.transport.totalTimeout = 5s;
  AsyncClient client("user", "s3cret", TSendMethod::Post, gateway.BaseUrl(), options);
  std::promise<void> armed;
  client.GetSmsDelivery("1", [&](AsyncResult<std::string> r, const RequestHandle&) {
    EXPECT_EQ(r.Get(), "[1]");
    armed.set_value();
    tFailNextAllocation = true;  // the event thread's next allocation fails, outside any callback
  });
  armed.get_future().wait();

  // This one reaches the event thread, whose turn fails taking it up: it is completed as
  // closed by the thread on its way out.
  RequestHandle first;
  auto taken = client.GetSmsDelivery("2", &first);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << "left waiting after the thread ended";
  EXPECT_EQ(taken.get(), "");
  EXPECT_EQ(first.Failure().reason, "client closed");

  const struct {
    const char* name;
    std::function<std::future<std::string>(AsyncClient&, RequestHandle*)> call;
  } rows[] = {
      {"query", [](AsyncClient& c, RequestHandle* h) { return c.GetSmsDelivery("3", h); }},
      {"send", [](AsyncClient& c, RequestHandle* h) { return c.GroupSms("1", "2", 42000.0, 1, "", "x", h); }},
      {"direct",
       [](AsyncClient& c, RequestHandle* h) {
         return c.ExecuteRequest(c.GatewayAddress() + "/x", "a=1", TSendMethod::Post, h);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestHandle later;
    auto answer = row.call(client, &later);
    ASSERT_EQ(answer.wait_for(0ms), std::future_status::ready) << "not failed at once";
    EXPECT_EQ(answer.get(), "");
    EXPECT_TRUE(later.Done());
    EXPECT_EQ(later.Failure().reason, "client closed");
    EXPECT_FALSE(later.MayHaveReachedGateway());
  }
  EXPECT_EQ(gateway.Requests().size(), 1u);
}

}  // namespace
}  // namespace zelsms
