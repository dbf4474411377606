/*
 * Runs a client against a local recording server and checks both ends of an exchange: the request
 * that arrived, and the text, error or hook call that came of it. A test scripts the server's
 * answer where the answer matters, makes the call, then reads the recorded request or the client's
 * state. A failed exchange gives empty text, just as an empty answer does, so LastTransportError
 * is what tells the two apart. The later tests cover the request hooks and the hiding of the
 * password in answers.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ClientFixture.h"

namespace zelsms {
namespace {

using testing::ScriptedAnswer;

class Executor : public testing::ClientFixture {
 protected:
  std::string Url(const std::string& path = "/op") const { return server.BaseUrl() + path; }

  // Header names the request carried, lower-cased.
  static std::set<std::string> HeaderNames(const testing::RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
      std::string lower;
      // Passing a negative char to tolower is undefined, hence the cast to unsigned char first.
      for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.insert(lower);
    }
    return names;
  }
};

constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=utf-8";

TEST_F(Executor, GetWithoutParametersGoesToThePathAlone) {
  auto client = Client(TSendMethod::Get);
  (void)client.ExecuteRequest(Url("/fa/publicapi/getCredit"), "", TSendMethod::Get);
  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  // With no parameters the target must not end in a bare "?".
  EXPECT_EQ(request.target, "/fa/publicapi/getCredit");
}

TEST_F(Executor, GetJoinsPathAndQueryAndSendsNoBody) {
  auto client = Client(TSendMethod::Get);
  (void)client.ExecuteRequest(Url(), "username=u&password=p%26q", TSendMethod::Get);
  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  // The query arrives as it was given: %26 is neither decoded to "&", which would split the
  // password, nor encoded again to %2526.
  EXPECT_EQ(request.target, "/op?username=u&password=p%26q");
  EXPECT_EQ(request.Header("Content-Type"), kFormType);
  // Header gives an empty result for a header that was not sent.
  EXPECT_FALSE(request.Header("Content-Length"));
  EXPECT_TRUE(request.body.empty());
  // Guards against extra headers only, such as a User-Agent; the loop does not notice if one of
  // these is absent.
  const std::set<std::string> allowed = {"host", "accept", "content-type"};
  for (const auto& name : HeaderNames(request)) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST_F(Executor, PostSendsTheParametersAsTheBodyOfThePathExactly) {
  // Long enough that libcurl would otherwise ask for "Expect: 100-continue".
  const std::string postData = "username=u&message=" + std::string(5000, 'a');
  auto client = Client(TSendMethod::Post);
  (void)client.ExecuteRequest(Url(), postData, TSendMethod::Post);
  const auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/op");
  EXPECT_EQ(request.body, postData);
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(postData.size()));
  EXPECT_EQ(request.Header("Content-Type"), kFormType);
  // An Expect header would show up here as a name outside the set.
  const std::set<std::string> allowed = {"host", "accept", "content-type", "content-length"};
  for (const auto& name : HeaderNames(request)) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST_F(Executor, PostBodyIsTheUtf8BytesWithoutByteOrderMark) {
  // ExecuteRequest takes text that is already in its final form: these raw bytes are not
  // percent-encoded on the way. A byte order mark would put three more bytes in front.
  const std::string postData = "message=سلام";
  auto client = Client();
  (void)client.ExecuteRequest(Url(), postData, TSendMethod::Post);
  EXPECT_EQ(OnlyRequest().body, postData);
}

TEST_F(Executor, DecodesEveryBodyAsUtf8WhateverItDeclares) {
  const struct {
    const char* name;
    std::string body;
    std::string headers;
    // The two stray bytes FF and FE each become their own U+FFFD (EF BF BD), so "ok" is followed
    // by two replacement characters.
    std::string text;
  } rows[] = {
      {"Persian", "پیام رسید", "Content-Type: text/plain; charset=utf-8\r\n", "پیام رسید"},
      {"declared Latin-1", "تست", "Content-Type: text/plain; charset=iso-8859-1\r\n", "تست"},
      {"invalid bytes", "ok\xFF\xFE", "", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  auto client = Client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.Enqueue(ScriptedAnswer::Reply(200, row.body, row.headers));
    EXPECT_EQ(client.ExecuteRequest(Url(), "a=1", TSendMethod::Post), row.text);
    // Bytes that are not UTF-8 are repaired in the text and do not make the exchange a failed one.
    EXPECT_EQ(client.LastTransportError(), "");
  }
}

TEST_F(Executor, ChunkedBodiesAndNoContentAreAnswersToo) {
  auto client = Client();
  // The chunks of 3 and 2 bytes must come out joined as "abcde", without their size lines.
  server.Enqueue(ScriptedAnswer::Raw(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ExecuteRequest(Url(), "", TSendMethod::Get), "abcde");
  server.Enqueue(ScriptedAnswer::Raw("HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_EQ(client.ExecuteRequest(Url(), "", TSendMethod::Get), "");
  EXPECT_EQ(client.LastTransportError(), "");
}

TEST_F(Executor, OnlyHttpAndHttpsAreSpoken) {
  auto client = Client();
  // Without a limit on protocols libcurl could read a local file through such a URL and give its
  // content as the answer.
  EXPECT_EQ(client.ExecuteRequest("file:///etc/hostname", "", TSendMethod::Get), "");
  EXPECT_NE(client.LastTransportError().find("Unsupported protocol"), std::string::npos)
      << client.LastTransportError();
  // https is spoken: against a plain HTTP server the TLS handshake is tried, and fails.
  ScriptedAnswer plain = ScriptedAnswer::Reply(200, "not TLS");
  plain.answerBeforeRequest = true;  // a TLS ClientHello never ends in a blank line
  server.SetDefault(plain);
  const std::string https = "https://127.0.0.1:" + std::to_string(server.Port()) + "/op";
  EXPECT_EQ(client.ExecuteRequest(https, "", TSendMethod::Get), "");
  // The mention of SSL shows that the handshake was reached; a refused scheme would have said
  // "Unsupported protocol" as above.
  EXPECT_NE(client.LastTransportError().find("SSL"), std::string::npos) << client.LastTransportError();
}

TEST_F(Executor, ADirectCallChangesHowLaterOperationsAreSent) {
  // This constructor call names no gateway, so the address comes from the environment. The
  // variable has to be set before the client is made, and is removed straight after so that it
  // does not reach other tests; the client keeps the address it read.
  setenv("ZELSMS_GATEWAY_URL", server.BaseUrl().c_str(), 1);
  ZelSmsClass client("user", "s3cret");  // sends by GET
  unsetenv("ZELSMS_GATEWAY_URL");
  // The answer must read as an integer, or GetCredit would throw.
  server.SetDefault(ScriptedAnswer::Reply(200, "1"));
  (void)client.ExecuteRequest(Url(), "x=1", TSendMethod::Post);
  (void)client.GetCredit();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The method given to ExecuteRequest stays with the client: GetCredit would have gone by GET,
  // but follows the POST before it. Its target has no query since the parameters are now in the
  // body.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/fa/publicapi/getCredit");
}

TEST_F(Executor, HooksSeeEachRequestWithThePasswordHiddenAndCanHoldItBack) {
  for (const TSendMethod method : {TSendMethod::Post, TSendMethod::Get}) {
    SCOPED_TRACE(method == TSendMethod::Post ? "POST" : "GET");
    auto client = Client(method);
    std::vector<RequestRecord> before;
    std::vector<std::pair<int, std::string>> after;
    // The hook captures this by reference, so changing it later steers the hook that is already
    // installed.
    bool send = true;
    // The first hook runs before sending and decides by its result whether the request goes out;
    // the second runs after the exchange with the HTTP status and the reason for a failure, empty
    // on success.
    client.SetRequestHooks({[&](const RequestRecord& r) { before.push_back(r); return send; },
                            [&](const RequestRecord&, int status, const std::string& failure) {
                              after.emplace_back(status, failure);
                            }});
    server.Enqueue(ScriptedAnswer::Reply(200, "1500"));
    // The queued answers are used in order: the credit gets the 200, the first delivery query the
    // 404.
    server.Enqueue(ScriptedAnswer::Reply(404, "no"));
    EXPECT_EQ(client.GetCredit(), 1500);
    EXPECT_EQ(client.GetSmsDelivery("1"), "");
    send = false;
    // Taken just before the held-back call, so that the comparison after it shows whether that
    // call opened a connection.
    const std::size_t connections = server.Connections();
    EXPECT_EQ(client.GetSmsDelivery("2"), "");
    EXPECT_EQ(client.LastTransportError(), "held back before sending");
    EXPECT_EQ(server.Connections(), connections);  // nothing left

    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].method, method);
    EXPECT_EQ(before[0].url, server.BaseUrl() + "/fa/publicapi/getCredit");
    // Only the value of the password is replaced; the parameters before and after it stay
    // readable, as the zelIds of the third record show.
    EXPECT_EQ(before[0].parameters, "username=user&password=***");
    EXPECT_EQ(before[2].parameters, "username=user&password=***&zelIds=2");
    ASSERT_EQ(after.size(), 2u);  // none for the request held back
    EXPECT_EQ(after[0], std::make_pair(200, std::string()));
    // A refused status still reaches the second hook with its number, although the caller got only
    // empty text.
    EXPECT_EQ(after[1], std::make_pair(404, std::string("HTTP status 404")));
    for (const auto& record : before) EXPECT_EQ(record.parameters.find("s3cret"), std::string::npos);
    server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  }
}

TEST_F(Executor, AHookThatThrowsFailsItsExchangeOnly) {
  auto client = Client();
  // The exception must end inside ExecuteRequest and become a reason there. The second hook is
  // left empty, which the client has to allow.
  client.SetRequestHooks({[](const RequestRecord&) -> bool { throw std::runtime_error("hook"); }, {}});
  EXPECT_EQ(client.ExecuteRequest(Url(), "password=x", TSendMethod::Post), "");
  EXPECT_EQ(client.LastTransportError(), "a request hook failed");
  EXPECT_EQ(server.Connections(), 0u);
  // An empty set of hooks removes the one that throws, and the same client works again.
  client.SetRequestHooks({});
  server.SetDefault(ScriptedAnswer::Reply(200, "ok"));
  EXPECT_EQ(client.ExecuteRequest(Url(), "", TSendMethod::Post), "ok");
}

// Something in the gateway's place that echoes the request must not pass the password on to
// an answer, and so to no error made of it; an answer without it stays as it was.
TEST_F(Executor, AnAnswerThatEchoesTheRequestHasThePasswordHidden) {
  const std::string password = "p@ss w&rd";  // form-encoded it reads p%40ss+w%26rd
  // These clients need their own user and password, so they are built directly and get their
  // time-outs here.
  TransportOptions options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  options.totalTimeout = std::chrono::milliseconds(5000);
  for (const TSendMethod method : {TSendMethod::Post, TSendMethod::Get}) {
    SCOPED_TRACE(method == TSendMethod::Post ? "POST" : "GET");
    ZelSmsClass client("u", password, method, server.BaseUrl());
    client.SetTransportOptions(options);
    server.Enqueue(ScriptedAnswer::Echo());
    try {
      (void)client.GetCredit();
      ADD_FAILURE() << "an echo converted";
    } catch (const ConvertError& error) {
      // The echo is no integer, so the conversion error quotes it. The hiding has to happen before
      // the conversion, or the password would stand in the message. Both methods give the same
      // text.
      EXPECT_STREQ(error.what(), "'echo: username=u&password=***' is not a valid integer value");
    }
    server.Enqueue(ScriptedAnswer::Echo());
    EXPECT_EQ(client.GetSmsDelivery("7"), "echo: username=u&password=***&zelIds=7");
    // Here the password stands unencoded and twice: the plain form is matched as well as the
    // encoded one, and at each place it occurs.
    server.Enqueue(ScriptedAnswer::Reply(200, "echo: password=" + password + ", again password=" + password));
    EXPECT_EQ(client.GetSmsDelivery("7"), "echo: password=***, again password=***");
  }
  ZelSmsClass client("u", password, TSendMethod::Post, server.BaseUrl());
  client.SetTransportOptions(options);
  // Near misses that must come back unchanged: no value, only the start of the password, the
  // password without "password=" before it, and another value. What gets hidden is the name
  // followed by the whole password.
  for (const std::string answer : {"password=", "password=p@ss", "p@ss w&rd", "username=u&password=other"}) {
    server.Enqueue(ScriptedAnswer::Reply(200, answer));
    EXPECT_EQ(client.GetSmsDelivery("7"), answer);
  }
}

}  // namespace
}  // namespace zelsms
