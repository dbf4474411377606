// Everything a gateway can do wrong on the wire, and what each operation then gives: the
// executor empty text (and a reason), the integer and date-time operations the conversion
// error of empty text, the reset false. After each, the same client works again.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "ClientFixture.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;
using Then = ScriptedAnswer::Then;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::milliseconds(400);
// Far above kTimeout, far below anything that would look like a hang.
constexpr auto kBound = std::chrono::seconds(5);

struct FaultRow {
  FaultRow(const char* name, ScriptedAnswer answer, bool fails = true, std::string text = {}, bool refused = false)
      : name(name), answer(std::move(answer)), fails(fails), text(std::move(text)), refused(refused) {}

  const char* name;
  ScriptedAnswer answer;
  bool fails;        // a failed exchange, with a reason
  std::string text;  // what the executor gives
  bool refused;      // no server listening at all
};

ScriptedAnswer Drip(std::string bytes, std::chrono::milliseconds delay) {
  ScriptedAnswer answer = ScriptedAnswer::Raw(std::move(bytes));
  answer.byteDelay = delay;
  return answer;
}

std::vector<FaultRow> FaultTable(const std::string& base) {
  const std::string big(100 * 1024 + 1, 'h');
  std::vector<FaultRow> rows = {
      {"connection refused", ScriptedAnswer::Raw(""), true, "", true},
      {"closed before any byte", ScriptedAnswer::Raw("")},
      {"reset in the headers", ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Le", Then::Reset)},
      {"reset in a sized body", ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1500", Then::Reset)},
      {"reset in a chunked body",
       ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n1500\r\n", Then::Reset)},
      {"sized body cut short", ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1500")},
      {"stall past the time-out", ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", Then::Stall)},
      {"stall before any byte", ScriptedAnswer::Raw("", Then::Stall)},
      {"one byte at a time", Drip("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n1500", std::chrono::milliseconds(150))},
      {"1xx only", ScriptedAnswer::Raw("HTTP/1.1 100 Continue\r\n\r\n")},
      {"302 with Location",
       ScriptedAnswer::Raw("HTTP/1.1 302 Found\r\nLocation: " + base + "/target\r\nContent-Length: 4\r\n\r\n1500")},
      {"301 without Location", ScriptedAnswer::Reply(301, "1500")},
      {"304", ScriptedAnswer::Raw("HTTP/1.1 304 Not Modified\r\n\r\n")},
      {"400", ScriptedAnswer::Reply(400, "1500")},
      {"404", ScriptedAnswer::Reply(404, "1500")},
      {"500", ScriptedAnswer::Reply(500, "1500")},
      {"503", ScriptedAnswer::Reply(503, "1500")},
      {"status line not HTTP", ScriptedAnswer::Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n1500")},
      {"garbled status line", ScriptedAnswer::Raw("HTTP/1.1 abc\r\n\r\n1500")},
      {"headers over 100 KB", ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 4\r\n\r\n1500")},
      {"body over 16 MiB", ScriptedAnswer::Reply(200, std::string(16 * 1024 * 1024 + 1, '1'))},
      {"204", ScriptedAnswer::Raw("HTTP/1.1 204 No Content\r\n\r\n"), false, "", false},
      {"body not UTF-8", ScriptedAnswer::Reply(200, "15\xFF" "00"), false, "15\xEF\xBF\xBD" "00"},
  };
  return rows;
}

class Faults : public testing::ClientFixture {};

template <typename Call>
void Bounded(const char* what, Call call) {
  const auto start = Clock::now();
  call();
  EXPECT_LT(Clock::now() - start, kBound) << what << " waited too long";
}

TEST_F(Faults, EveryFaultEndsAsItShouldAndTheClientStaysUsable) {
  const std::string refusedBase = testing::ClosedPortUrl();
  for (const FaultRow& row : FaultTable(server.BaseUrl())) {
    SCOPED_TRACE(row.name);
    auto client = Client(TSendMethod::Post, row.refused ? refusedBase : server.BaseUrl());
    TransportOptions options = client.GetTransportOptions();
    options.totalTimeout = kTimeout;
    client.SetTransportOptions(options);
    server.SetDefault(row.answer);

    Bounded("executor", [&] {
      EXPECT_EQ(client.ExecuteRequest(client.GatewayAddress() + "/op", "username=user&password=s3cret",
                                      TSendMethod::Get), row.text);
    });
    EXPECT_EQ(client.LastTransportError().empty(), !row.fails) << client.LastTransportError();
    EXPECT_EQ(client.LastTransportError().find("s3cret"), std::string::npos);
    Bounded("integer", [&] {
      try {
        (void)client.GetCredit();
        ADD_FAILURE() << "a credit came back";
      } catch (const ConvertError& error) {
        EXPECT_EQ(std::string(error.what()), "'" + row.text + "' is not a valid integer value");
      }
    });
    Bounded("date-time", [&] { EXPECT_THROW((void)client.GetServertime(), ConvertError); });
    Bounded("reset", [&] { EXPECT_FALSE(client.ResetReceiveSmsVisitedStatus(0, 1)); });

    // A good answer afterwards, on the same client.
    server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
    EXPECT_EQ(client.ExecuteRequest(server.BaseUrl() + "/op", "", TSendMethod::Get), "1500");
    EXPECT_EQ(client.LastTransportError(), "");
  }
  for (const auto& request : server.Requests()) EXPECT_NE(request.Path(), "/target") << "a redirect was followed";
}

TEST_F(Faults, TheBodyCapHoldsWhileTheBodyArrives) {
  auto client = Client();
  TransportOptions small = client.GetTransportOptions();
  small.maxResponseBytes = 1000;
  client.SetTransportOptions(small);
  server.Enqueue(ScriptedAnswer::Reply(200, std::string(1000, 'a')));
  EXPECT_EQ(client.ExecuteRequest(server.BaseUrl(), "", TSendMethod::Get).size(), 1000u);
  // With no Content-Length to refuse up front, the cap must stop the transfer part-way.
  server.Enqueue(ScriptedAnswer::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'b')));
  EXPECT_EQ(client.ExecuteRequest(server.BaseUrl(), "", TSendMethod::Get), "");
  EXPECT_NE(client.LastTransportError().find("larger than 1000 bytes"), std::string::npos);
}

// A bound that is not positive would let a call wait for ever (libcurl reads 0 as "never"),
// and a zero cap would refuse every answer: they are refused where they are set.
TEST_F(Faults, OptionsThatWouldUnboundAWaitAreRefused) {
  const struct {
    const char* field;
    void (*spoil)(TransportOptions&);
  } rows[] = {
      {"connectTimeout", [](TransportOptions& o) { o.connectTimeout = std::chrono::milliseconds(0); }},
      {"connectTimeout", [](TransportOptions& o) { o.connectTimeout = std::chrono::milliseconds(-5); }},
      {"totalTimeout", [](TransportOptions& o) { o.totalTimeout = std::chrono::milliseconds(0); }},
      {"totalTimeout", [](TransportOptions& o) { o.totalTimeout = std::chrono::milliseconds(-1); }},
      {"maxResponseBytes", [](TransportOptions& o) { o.maxResponseBytes = 0; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    auto client = Client();
    const TransportOptions before = client.GetTransportOptions();
    TransportOptions spoiled = before;
    row.spoil(spoiled);
    try {
      client.SetTransportOptions(spoiled);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(row.field), std::string::npos) << error.what();
    }
    EXPECT_EQ(client.GetTransportOptions().totalTimeout, before.totalTimeout);
    EXPECT_EQ(client.GetTransportOptions().connectTimeout, before.connectTimeout);
  }
}

// libcurl fails a GET over its 1 MiB request buffer with "Out of memory" after opening a
// connection; the client says what happened instead, and opens none.
TEST_F(Faults, AGetUrlOverTheLimitFailsWithAReasonAndNoConnection) {
  auto client = Client(TSendMethod::Get);
  const std::string url = server.BaseUrl() + "/op";
  const std::string fits(kMaxGetUrlBytes - url.size() - 1, 'a');
  server.SetDefault(ScriptedAnswer::Reply(200, "ok"));
  EXPECT_EQ(client.ExecuteRequest(url, fits, TSendMethod::Get), "ok") << client.LastTransportError();
  ASSERT_EQ(server.Connections(), 1u);

  const std::string over = fits + "a";
  EXPECT_EQ(client.ExecuteRequest(url, over, TSendMethod::Get), "");
  EXPECT_EQ(client.LastTransportError(), "GET request URL of " + std::to_string(kMaxGetUrlBytes + 1) +
                                             " bytes is over the limit of 1000000 bytes; send it by POST");
  EXPECT_EQ(server.Connections(), 1u);
  // The same parameters go by POST.
  EXPECT_EQ(client.ExecuteRequest(url, over, TSendMethod::Post), "ok") << client.LastTransportError();
}

}  // namespace
}  // namespace zelsms
