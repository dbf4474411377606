/*
 * Drives the real sandbox program from outside: each test starts its own process, talks to it over
 * HTTP through ZelSmsClass and reads the answers with the library's parsers. Credit, message ids
 * and log therefore begin afresh in each process, and the expected figures count from its
 * command-line options. Delivery states change with time, so tests ask once right after a send and
 * then poll for the final answer. Other tests run the program to its exit or signal it, and judge
 * its status and output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "SandboxProcess.h"
#include "Settings.h"
#include "TestEnvironment.h"
#include "zelsms/Answers.h"
#include "zelsms/DateTimeText.h"
#include "zelsms/FormEncoding.h"
#include "zelsms/MessageLength.h"
#include "zelsms/Zelsms.h"

namespace zelsms {
namespace {

using nlohmann::json;
using testing::SandboxProcess;

const TDateTime kStart = EncodeDateTime(2015, 9, 9);
const TDateTime kEnd = EncodeDateTime(2016, 2, 3);

// Holds no sandbox itself, because the tests need different options. The process must outlive the
// requests of the clients made for it.
class Sandbox : public ::testing::Test {
 protected:
  ZelSmsClass Client(SandboxProcess& sandbox, TSendMethod method = TSendMethod::Post,
                     const std::string& password = "demo") {
    return ZelSmsClass("demo", password, method, sandbox.BaseUrl());
  }

  // A raw exchange, for requests the client's operations would never form.
  static std::string Raw(ZelSmsClass& client, const std::string& segment, const std::string& parameters) {
    // Skips the client's own building of parameters, so wrong dates, types and id lists reach the
    // gateway as written. The parameters must already be form-encoded.
    return client.ExecuteRequest(client.GatewayAddress() + "/fa/publicapi/" + segment, parameters, TSendMethod::Post);
  }
};

TEST_F(Sandbox, AnswersAllNineOperationsByPostAndGet) {
  for (const TSendMethod method : {TSendMethod::Post, TSendMethod::Get}) {
    SCOPED_TRACE(method == TSendMethod::Post ? "POST" : "GET");
    // Started inside the loop, so the GET round finds 1000 credits again and not what the POST
    // round left.
    SandboxProcess sandbox({"--credit", "1000", "--discount-credit", "250", "--expires", "2030-06-01",
                            "--deliver-after", "0.3"});
    auto client = Client(sandbox, method);

    EXPECT_EQ(client.GetCredit(), 1000);
    EXPECT_EQ(client.GetDiscountCredit(), 250);
    EXPECT_EQ(client.GetPanelExpireDate(), EncodeDateTime(2030, 6, 1));
    // A TDateTime counts days, so the difference times 86400 is in seconds; up to a minute is
    // allowed for the call itself.
    EXPECT_LT(std::fabs(client.GetServertime() - Now()) * 86400, 60.0);

    const ReturnSmsResult group = ParseSendResult(client.GroupSms("10001234", "09120000001,09120000002", Now(), 1, "", "تست"));
    EXPECT_EQ(group.Status, TSmsReturn::tsSuccessful);
    ASSERT_EQ(group.ZelIds.size(), 2u);
    const ReturnSmsResult ptp = ParseSendResult(client.PtpSms("10001234", "09120000003", Now(), 1, "a-1", "تست پیام & co"));
    EXPECT_EQ(ptp.Status, TSmsReturn::tsSuccessful);
    // Two recipients and then one, each for a message of one part: 1000 - 2 - 1 = 997.
    EXPECT_EQ(client.GetCredit(), 997);

    // No message was given the id 42, so its place in the answer stays 0 before and after
    // delivery.
    const std::string ids = std::to_string(group.ZelIds[0]) + "," + std::to_string(ptp.ZelIds[0]) + ",42";
    // This has to be asked within 0.3 seconds of the sends, while both messages are still queued
    // in state 2.
    EXPECT_EQ(client.GetSmsDelivery(ids), "[2,2,0]");
    std::string delivered;
    // Polls for at least 5 seconds (100 waits of 50 ms) and leaves early once both messages are
    // delivered. If the time runs out, the state checks below fail on the last answer.
    for (int i = 0; i < 100 && delivered != "[3,3,0]"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      delivered = client.GetSmsDelivery(ids);
    }
    const auto states = ParseDeliveryStates(delivered);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].status, TSmsStatus::Sent);
    EXPECT_EQ(states[1].status, TSmsStatus::Sent);
    EXPECT_EQ(states[2].status, TSmsStatus::NotFound);

    // Dates in ISO 8601, read the same whatever the client's regional settings.
    const auto received = ParseReceivedMessages(client.GetReceiveSms(kStart, kEnd));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].Message, "سلام، پیام آزمایشی");
    EXPECT_EQ(received[0].ReceiveNumber, "10001234");
    EXPECT_EQ(received[0].ReceiveDate, EncodeDateTime(2015, 9, 9, 10, 15));
    EXPECT_GT(received[0].SenderNumber, 0);
    EXPECT_TRUE(client.ResetReceiveSmsVisitedStatus(kStart, kEnd));
  }
}

TEST_F(Sandbox, AWrongLoginGetsNoAccountDataAndSpendsNothing) {
  SandboxProcess sandbox;
  auto intruder = Client(sandbox, TSendMethod::Post, "guess");
  // The gateway's refusal is plain text, and GetCredit has to turn the answer into an integer, so
  // the refusal surfaces as a ConvertError quoting it. Operations that return text hand the same
  // words back unchanged.
  try {
    (void)intruder.GetCredit();
    ADD_FAILURE() << "a credit came back";
  } catch (const ConvertError& error) {
    EXPECT_STREQ(error.what(), "'Invalid username or password' is not a valid integer value");
  }
  EXPECT_EQ(intruder.GroupSms("10001234", "0912", Now(), 1, "", "x"), "Invalid username or password");
  EXPECT_EQ(intruder.GetReceiveSms(kStart, kEnd), "Invalid username or password");
  // A yes-or-no operation has no room for the text: the refusal reads as false.
  EXPECT_FALSE(intruder.ResetReceiveSmsVisitedStatus(kStart, kEnd));
  auto owner = Client(sandbox);
  EXPECT_EQ(owner.GetCredit(), 1000);
  EXPECT_NE(sandbox.Log().find("bad credentials"), std::string::npos);
}

TEST_F(Sandbox, EachSendFailureHasItsCode) {
  // Encoded here once, because the request builder inserts `when` as it is. The row with another
  // format encodes its own date for the same reason.
  const std::string sendOn = FormEncode("2016-02-03T08:03:05.007Z");
  const auto request = [&](const std::string& sender, const std::string& numbers, const std::string& when,
                           const std::string& type, const std::string& ids, const std::string& message) {
    return "username=demo&password=demo&senderNumber=" + FormEncode(sender) + "&numbers=" + FormEncode(numbers) +
           "&sendOn=" + when + "&sendType=" + type + "&yourMessageIds=" + FormEncode(ids) +
           "&message=" + FormEncode(message);
  };
  // The order of the rows matters. The accepted one comes first and spends the single credit, so
  // the rows after it run with none left. That they still get 10, 11, 9, 8 or 12 and not 3 shows
  // that the credit is checked last.
  const struct {
    const char* name;
    std::string parameters;
    int status;
  } rows[] = {
      {"accepted", request("10001234", "0912", sendOn, "1", "", "hi"), 1},
      {"other sender", request("10009999", "0912", sendOn, "1", "", "hi"), 10},
      {"empty recipients", request("10001234", "", sendOn, "1", "", "hi"), 11},
      {"letters in a number", request("10001234", "0912,09a3", sendOn, "1", "", "hi"), 11},
      {"trailing comma", request("10001234", "0912,", sendOn, "1", "", "hi"), 11},
      {"empty message", request("10001234", "0912", sendOn, "1", "", ""), 9},
      {"sendOn in another format", request("10001234", "0912", FormEncode("3/2/2016"), "1", "", "hi"), 8},
      {"unknown send type", request("10001234", "0912", sendOn, "7", "", "hi"), 12},
      {"send type not a number", request("10001234", "0912", sendOn, "x", "", "hi"), 12},
      {"ids do not match recipients", request("10001234", "0912,0913", sendOn, "1", "a", "hi"), 8},
      {"more recipients than credit", request("10001234", "0912,0913", sendOn, "1", "", "hi"), 3},
  };
  SandboxProcess sandbox({"--credit", "1"});
  auto client = Client(sandbox);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* segment : {"GroupSms", "PtpSms"}) {
      const json answer = json::parse(Raw(client, segment, row.parameters));
      // GroupSms has just succeeded with the same parameters, so PtpSms would get status 3 here.
      // The answer is still parsed first, which proves it is JSON.
      if (row.status == 1 && std::string(segment) == "PtpSms") continue;  // the one credit is spent
      EXPECT_EQ(answer["Status"], row.status) << segment;
      // A refused send carries an empty ZelIds list, not a missing one.
      EXPECT_EQ(answer["ZelIds"].size(), row.status == 1 ? 1u : 0u);
    }
  }
  EXPECT_EQ(client.GetCredit(), 0);
}

TEST_F(Sandbox, EveryOtherPathIsNotFound) {
  SandboxProcess sandbox;
  auto client = Client(sandbox);
  // Paths are matched with case and as a whole: getcredit, GetCredit and getCredit/more all miss,
  // although getCredit exists.
  for (const char* path : {"/fa/publicapi/getcredit", "/fa/publicapi/GetCredit", "/fa/publicapi/", "/",
                           "/fa/publicapi/getCredit/more", "/en/publicapi/getCredit"}) {
    SCOPED_TRACE(path);
    // A status other than success gives an empty string, and the reason has to be fetched from
    // LastTransportError.
    EXPECT_EQ(client.ExecuteRequest(sandbox.BaseUrl() + path, "username=demo&password=demo", TSendMethod::Post), "");
    EXPECT_EQ(client.LastTransportError(), "HTTP status 404");
  }
}

TEST_F(Sandbox, ParallelSendsNeverLoseOneOrOverspend) {
  // Sixteen clients make ten sends each, 160 in all, against 100 credits. Exactly 100 must be
  // accepted and 60 refused, however the threads interleave.
  SandboxProcess sandbox({"--credit", "100"});
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::mutex idsMutex;
  std::set<std::int64_t> ids;
  // Made here, not in the threads: the address comes from the environment, which only one
  // thread may change.
  std::vector<ZelSmsClass> clients;
  for (int t = 0; t < 16; ++t) clients.push_back(Client(sandbox));
  std::vector<std::thread> senders;
  // The threads keep references into the vector, so it must not grow from here on.
  for (ZelSmsClass& client : clients) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string text = client.GroupSms("10001234", "0912000000" + std::to_string(i), Now(), 1, "", "x");
        // With the last argument false, a bad text gives a discarded value instead of an
        // exception, which would end the whole program if it left the thread. Such a value is no
        // object, so the status becomes -1 and is counted under other.
        const json answer = json::parse(text, nullptr, false);
        const int status = answer.is_object() ? answer["Status"].get<int>() : -1;
        if (status == 1) {
          ++accepted;
          std::lock_guard lock(idsMutex);
          ids.insert(answer["ZelIds"][0].get<std::int64_t>());
        } else if (status == 3) {
          ++refused;
        } else {
          ++other;
          ADD_FAILURE() << "unexpected answer '" << text << "': " << client.LastTransportError();
        }
      }
    });
  }
  // After the joins no thread touches the set, so it can be read without the lock.
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(refused, 60);
  EXPECT_EQ(other, 0);
  // A set drops duplicates, so 100 entries for 100 accepted sends mean that no id was given out
  // twice.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(Client(sandbox).GetCredit(), 0);
}

TEST_F(Sandbox, LogsEveryRequestButNeverThePassword) {
  const std::string password = "Pa55-w0rd-from-env";
  // The password comes in through the environment, and must show neither in the start-up line nor
  // in the log.
  SandboxProcess sandbox({}, {{"ZELSMS_SANDBOX_USERNAME", "demo"}, {"ZELSMS_SANDBOX_PASSWORD", password}});
  EXPECT_EQ(sandbox.AccountLine().find(password), std::string::npos);
  // GET puts the password in the request's address, which is where a log of request lines would
  // most easily pick it up.
  auto owner = Client(sandbox, TSendMethod::Get, password);
  EXPECT_EQ(owner.GetCredit(), 1000);
  auto wrong = Client(sandbox, TSendMethod::Get, password + "x");
  EXPECT_THROW((void)wrong.GetCredit(), ConvertError);
  (void)owner.ExecuteRequest(sandbox.BaseUrl() + "/nowhere", "username=demo&password=" + password, TSendMethod::Get);
  // Stopped before the log is read, so that the lines of the last requests are in it.
  EXPECT_EQ(sandbox.Stop(SIGTERM), 0);
  const std::string log = sandbox.Log();
  // Searching for the first four characters also finds a shortened copy, and the wrong password
  // too, as it begins with the right one.
  EXPECT_EQ(log.find("Pa55"), std::string::npos) << log;
  EXPECT_NE(log.find("GET getCredit user=demo ok"), std::string::npos) << log;
  EXPECT_NE(log.find("GET getCredit user=demo bad credentials"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /nowhere"), std::string::npos) << log;
}

TEST_F(Sandbox, StopsCleanlyOnInterruptAndTerminate) {
  // A stopped process cannot be signalled again, so each signal gets a sandbox of its own.
  for (const int signal : {SIGINT, SIGTERM}) {
    SandboxProcess sandbox;
    EXPECT_EQ(Client(sandbox).GetCredit(), 1000);
    EXPECT_EQ(sandbox.Stop(signal), 0) << signal;
  }
}

TEST_F(Sandbox, TheDemoAccountIsPrinted) {
  SandboxProcess sandbox;
  EXPECT_EQ(sandbox.BaseUrl().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(sandbox.AccountLine(), "account: user demo, password demo, sender 10001234");
}

// Runs the sandbox program with `arguments` (already quoted for sh) until it exits, as long
// as it exits by itself: gives its exit status and what it wrote to each stream.
struct Finished {
  // Stays -1 when the program could not be started or was ended by a signal, a value no real exit
  // status can have.
  int status = -1;
  std::string out;
  std::string err;
};

// The pipe from popen carries standard output alone, so standard error goes through a temporary
// file that is read afterwards and removed. The process id in its name keeps test programs running
// at the same time apart.
Finished RunToExit(const std::string& arguments) {
  const std::string err = "/tmp/zelsms-sandbox-cli-" + std::to_string(::getpid());
  // The timeout turns a hang into a failed row: after 10 seconds it ends the program and gives
  // 124, which no row expects. The arguments are left unquoted so that the shell splits them into
  // words.
  const std::string command = std::string("timeout 10 '") + SandboxProcess::ProgramPath() + "' " + arguments +
                              " 2>'" + err + "'";
  Finished finished;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return finished;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) finished.out.append(buffer, n);
  // Waits for the program to end, so the error file is complete when it is opened below.
  const int status = ::pclose(pipe);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream file(err);
  finished.err.assign(std::istreambuf_iterator<char>(file), {});
  std::remove(err.c_str());
  return finished;
}

TEST_F(Sandbox, CommandLineMistakesAreNamedAndExitNonZero) {
  SandboxProcess running;
  // Cuts off the scheme and leaves host and port, the form --listen takes. The running sandbox
  // holds that port throughout the table, which the busy row needs.
  const std::string busy = running.BaseUrl().substr(std::string("http://").size());
  // A FIFO that nothing writes: opened as a plain file it held the start for good.
  const std::string fifo = "/tmp/zelsms-sandbox-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A mistake in the arguments gives 2, while a good command line whose port is taken gives 1.
  const struct {
    std::string arguments;
    int status;
    const char* out;  // expected at the start of standard output
    std::string err;  // expected in standard error
  } rows[] = {
      {"--help", 0, "usage: zelsms-sandbox", ""},
      {"--bogus", 2, "", "zelsms-sandbox: unknown option --bogus\n"},
      {"--credit", 2, "", "zelsms-sandbox: missing value after --credit\n"},
      {"--credit lots", 2, "", "zelsms-sandbox: bad value for --credit: lots\n"},
      {"--listen 0.0.0.0:0", 2, "", "0.0.0.0 is not a loopback address"},
      {"--listen [::]:0", 2, "", ":: is not a loopback address"},
      {"--listen " + busy, 1, "", "the port is in use by another program"},
      {"--tls-cert cert.pem", 2, "", "--tls-cert and --tls-key go together"},
      {"--tls-cert /nonexistent/cert.pem --tls-key /nonexistent/key.pem", 2, "", "cannot serve https"},
      {"--tls-cert " + fifo + " --tls-key " + fifo, 2, "",
       "cannot serve https with " + fifo + ": not a regular file"},
      {"--tls-cert /dev/zero --tls-key /dev/zero", 2, "", "cannot serve https with /dev/zero: not a regular file"},
      {"--max-rate 0", 2, "", "zelsms-sandbox: bad value for --max-rate: 0\n"},
      {"--forbidden-hours 10:00-10:00", 2, "", "zelsms-sandbox: bad value for --forbidden-hours: 10:00-10:00\n"},
      {"--forbidden-hours 22-06", 2, "", "zelsms-sandbox: bad value for --forbidden-hours: 22-06\n"},
      {"--receive-every 0", 2, "", "zelsms-sandbox: bad value for --receive-every: 0\n"},
      {"--receive-dates week", 2, "", "zelsms-sandbox: bad value for --receive-dates: week\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    const Finished finished = RunToExit(row.arguments);
    EXPECT_EQ(finished.status, row.status);
    // An rfind from position 0 tests for a prefix. An empty expectation matches any text, so in
    // the rows with an empty string the stream is left unchecked.
    EXPECT_EQ(finished.out.rfind(row.out, 0), 0u) << finished.out;
    EXPECT_NE(finished.err.find(row.err), std::string::npos) << finished.err;
  }
  std::remove(fifo.c_str());
  // The first sandbox still has its port and its state to itself.
  EXPECT_EQ(Client(running).GetCredit(), 1000);
}

// The process's blocked signals, from /proc (0 when it cannot be read).
unsigned long BlockedSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal text after the 7 characters of the label, with signal n at bit n -
    // 1.
    if (line.rfind("SigBlk:", 0) == 0) return std::stoul(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A stop asked for at any moment of the start, before the server serves or just as it
// begins to, ends the program cleanly and at once. The signal is sent once the program has
// taken the stop signals over, since before that (in the loader) any program just dies.
TEST_F(Sandbox, AStopDuringTheStartEndsItCleanly) {
  // SIGINT is 2 and SIGTERM 15 on Linux, so the mask has bits 1 and 14: 0x4002.
  constexpr unsigned long kStopSignals = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
  // The start takes about a millisecond: the delays fall before, in and after it.
  for (int delayUs = 0; delayUs < 3'000; delayUs += 100) {
    SCOPED_TRACE(delayUs);
    testing::BackgroundProgram sandbox(SandboxProcess::ProgramPath(), {"--listen", "127.0.0.1:0"}, {});
    // Both bits have to be set before the signal goes out. The wait is bounded at 10,000 naps of
    // 100 microseconds, a second or a little more, so a program that fails to start cannot hold
    // the test.
    for (int i = 0; i < 10'000 && (BlockedSignals(sandbox.Pid()) & kStopSignals) != kStopSignals; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    // The delays step by 100, so the signals alternate: 0, 200 and 400 send SIGTERM, 100 and 300
    // send SIGINT. Over the 30 starts each is tried 15 times across the whole range.
    sandbox.Signal(delayUs % 200 == 0 ? SIGTERM : SIGINT);
    const testing::Finished finished = sandbox.Wait(std::chrono::seconds(10));
    EXPECT_EQ(finished.status, 0) << finished.err;
    // The message tells a handled stop from a program that ended with 0 for another reason.
    EXPECT_NE(finished.err.find("zelsms-sandbox: stopped"), std::string::npos) << finished.err;
  }
}

// Numbers of the form 099000000NN end in delivery state NN, so that an integration can try
// every state; a value that names no state is answered as it is.
TEST_F(Sandbox, TestNumbersEndInTheStateTheyName) {
  SandboxProcess sandbox({"--deliver-after", "0.2"});
  auto client = Client(sandbox);
  const ReturnSmsResult sent =
      ParseSendResult(client.GroupSms("10001234", "09900000006,09900000021,09900000099,09900000000,09120000001", Now(),
                                      1, "", "test"));
  ASSERT_EQ(sent.ZelIds.size(), 5u);
  std::string ids;
  // The ids keep the order of the recipients, so position i in each answer below belongs to the
  // i-th number sent to.
  for (const std::int64_t id : sent.ZelIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  EXPECT_EQ(client.GetSmsDelivery(ids), "[2,2,2,2,2]");  // queued first, like any message
  std::string answer;
  // The numbers ending in 06, 21, 99 and 00 give 6, 21, 99 and 0, and the ordinary last one gives
  // 3. The polling lasts at least 5 seconds before it gives up.
  for (int i = 0; i < 100 && answer != "[6,21,99,0,3]"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = client.GetSmsDelivery(ids);
  }
  const auto states = ParseDeliveryStates(answer);
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[0].status, TSmsStatus::Block);
  EXPECT_EQ(states[1].status, TSmsStatus::NotDeliveredUnknownNumber);
  EXPECT_EQ(states[2].value, 99);
  // An unknown state keeps its number in value and leaves status empty, so a caller must test
  // status before using it.
  EXPECT_FALSE(states[2].status);
  // The state 00 reads just like an id that does not exist, although this message was accepted and
  // charged.
  EXPECT_EQ(states[3].status, TSmsStatus::NotFound);
  EXPECT_EQ(states[4].status, TSmsStatus::Sent);
}

// A send costs its SMS parts for every recipient, and the credit check counts the same.
TEST_F(Sandbox, ASendIsChargedPerPartAndRecipient) {
  SandboxProcess sandbox({"--credit", "10"});
  auto client = Client(sandbox);
  std::string persian135;
  for (int i = 0; i < 135; ++i) persian135 += "س";
  // Persian text in several parts holds 67 characters in each, so 135 = 67 + 67 + 1 just reaches a
  // third part. The test checks this first because the charges below rest on it.
  ASSERT_EQ(MeasureMessage(persian135).segments, 3);
  EXPECT_EQ(ParseSendResult(client.GroupSms("10001234", "09120000001,09120000002", Now(), 1, "", persian135)).Status,
            TSmsReturn::tsSuccessful);
  // Three parts for two recipients cost 6, and 10 - 6 = 4.
  EXPECT_EQ(client.GetCredit(), 4);
  // Six more parts do not fit in the four left; nothing is spent.
  EXPECT_EQ(ParseSendResult(client.GroupSms("10001234", "09120000001,09120000002", Now(), 1, "", persian135)).Status,
            TSmsReturn::InsufficientCredit);
  EXPECT_EQ(client.GetCredit(), 4);
  // One more than the 160 Latin characters of a single part makes two parts, so one recipient
  // costs 2 and leaves 2.
  EXPECT_EQ(ParseSendResult(client.GroupSms("10001234", "09120000001", Now(), 1, "", std::string(161, 'a'))).Status,
            TSmsReturn::tsSuccessful);
  EXPECT_EQ(client.GetCredit(), 2);
}

// The caller's ids make a send idempotent: all of them seen before is a repeat, answered with
// the first result and free; a send with one new id among them is a new send.
TEST_F(Sandbox, ASendWhoseIdsWereAcceptedIsAnsweredAgainAndFree) {
  SandboxProcess sandbox({"--credit", "100"});
  auto client = Client(sandbox);
  const ReturnSmsResult first = ParseSendResult(client.GroupSms("10001234", "09120000001,09120000002", Now(), 1, "a,b", "hi"));
  ASSERT_EQ(first.Status, TSmsReturn::tsSuccessful);
  EXPECT_EQ(client.GetCredit(), 98);

  const ReturnSmsResult repeat = ParseSendResult(client.GroupSms("10001234", "09120000001,09120000002", Now(), 1, "a,b", "hi"));
  EXPECT_EQ(repeat.Status, TSmsReturn::tsSuccessful);
  // Getting the same Id and ZelIds back lets a caller who lost the first answer retry and still
  // follow the original messages.
  EXPECT_EQ(repeat.Id, first.Id);
  EXPECT_EQ(repeat.ZelIds, first.ZelIds);
  EXPECT_EQ(client.GetCredit(), 98);

  const ReturnSmsResult partly = ParseSendResult(client.GroupSms("10001234", "09120000001,09120000003", Now(), 1, "a,c", "hi"));
  EXPECT_NE(partly.Id, first.Id);
  // The id a was seen before but c is new, so both recipients are charged: 98 - 2 = 96.
  EXPECT_EQ(client.GetCredit(), 96);
  // A repeat still passes the send checks first.
  EXPECT_EQ(ParseSendResult(client.GroupSms("999", "09120000001,09120000002", Now(), 1, "a,b", "hi")).Status,
            TSmsReturn::PrivateNumberIsIncorrect);
  const std::string log = sandbox.Log();
  // The repeat is logged with a word between tsSuccessful and ids, so this text can match the
  // first send alone and the next check the repeat alone.
  EXPECT_NE(log.find("tsSuccessful ids=a,b"), std::string::npos) << log;
  EXPECT_NE(log.find("tsSuccessful repeat ids=a,b"), std::string::npos) << log;
}

// What the sandbox answers a wrong login is what the parsers show first.
TEST_F(Sandbox, AWrongLoginReadsAsAnAnswerErrorThatQuotesTheGateway) {
  SandboxProcess sandbox;
  auto client = Client(sandbox, TSendMethod::Post, "wrong");
  // Each entry makes its request and parses the answer in one call, so the loop can apply the same
  // expectation to three parsers with different result types.
  const std::function<void()> reads[] = {
      [&] { (void)ParseSendResult(client.GroupSms("10001234", "09120000001", Now(), 1, "", "x")); },
      [&] { (void)ParseReceivedMessages(client.GetReceiveSms(kStart, kEnd)); },
      [&] { (void)ParseDeliveryStates(client.GetSmsDelivery("1")); },
  };
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << "read";
    } catch (const AnswerError& error) {
      // Compared up to "expected", since what follows depends on the parser.
      EXPECT_EQ(std::string(error.what()).rfind("Invalid username or password: expected ", 0), 0u) << error.what();
    }
  }
}

// The contract of Zelsms.h: a client per thread is safe, with reuse on too, while the
// regional settings are replaced under the threads that convert. ThreadSanitizer runs this.
TEST_F(Sandbox, ManyClientsOnManyThreadsKeepTheirOwnConnections) {
  // The large credit keeps sends from being refused for want of it, so any status but success
  // counts as a failure.
  SandboxProcess sandbox({"--keep-alive", "--credit", "100000", "--deliver-after", "600"});
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  const testing::ScopedSettings restored{CurrentRegionalSettings()};
  // Swaps the two date orders without pause for as long as the workers run, so conversions meet a
  // change at any point.
  std::thread settingsChanger([&] {
    while (!done) {
      SetRegionalSettings(testing::DayFirst());
      SetRegionalSettings(testing::MonthFirst());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use GET and odd ones POST. The client lives inside its thread and is shared
      // with no other.
      ZelSmsClass client("demo", "demo", t % 2 ? TSendMethod::Post : TSendMethod::Get, sandbox.BaseUrl());
      TransportOptions options;
      // Threads 3 and 7 open a connection for each request; the other six keep theirs.
      options.reuseConnection = t % 4 != 3;  // most reuse, some do not
      client.SetTransportOptions(options);
      for (int i = 0; i < kCalls; ++i) {
        // An exception that left the thread function would end the whole test program, so it is
        // counted instead.
        try {
          if (client.GetCredit() <= 0) ++failures;
          // A date can be refused when its text and the settings in force disagree on the order of
          // day and month. That is expected here, so it is not a failure, and the inner block lets
          // the send still take place.
          try {
            (void)client.GetServertime();  // converted under whichever settings are in force
          } catch (const ConvertError&) {
          }
          if (ParseSendResult(client.GroupSms("10001234", "09120000001", Now(), 1, "", "x")).Status !=
              TSmsReturn::tsSuccessful) {
            ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set after the workers have finished, so the settings keep changing during all their calls.
  // Without it the join below would wait for ever.
  done = true;
  settingsChanger.join();
  EXPECT_EQ(failures, 0);
  // Eight threads with 25 sends of one part each cost 200, so 99,800 must be left; a lost or
  // doubled send would show here.
  EXPECT_EQ(Client(sandbox).GetCredit(), 100000 - kThreads * kCalls);
}

}  // namespace
}  // namespace zelsms
