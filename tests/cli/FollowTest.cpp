// The followers as a script runs them: inbox --follow and delivery --follow as child
// processes against the real sandbox, with messages added while they run, stopped by a
// signal, restarted, and cut off from their reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RecordingServer.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProgram;
using testing::Environment;
using testing::Finished;

constexpr const char* kPassword = "S3cret-for-follow-tests";

// The whole file; empty when there is none.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (bounded) until `done` holds; false when it never did.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stop is taken between polls; one that comes while a poll is in flight may wait for that
// exchange to end, up to its time-out (30 s by default), so waits for the exit allow longer.
constexpr std::chrono::seconds kStopBound{90};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

class Follow : public ::testing::Test {
 protected:
  Follow() {
    char dir[] = "/tmp/zelsms-follow-test-XXXXXX";
    home = ::mkdtemp(dir);
  }
  ~Follow() override { fs::remove_all(home); }

  Environment Account(const std::string& gateway) const {
    return {{"HOME", home}, {"ZELSMS_GATEWAY_URL", gateway}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", kPassword}};
  }
  Environment Account() const { return Account(sandbox.BaseUrl()); }

  std::unique_ptr<BackgroundProgram> Start(std::vector<std::string> arguments) const { return Start(arguments, sandbox); }
  std::unique_ptr<BackgroundProgram> Start(std::vector<std::string> arguments,
                                           const testing::SandboxProcess& gateway) const {
    return std::make_unique<BackgroundProgram>(ZELSMS_CLI_PATH, arguments, Account(gateway.BaseUrl()));
  }

  // Lets `polls` more inbox polls reach the sandbox, so that a message printed twice would be.
  void LetPollsPass(int polls) const { LetPollsPass(polls, sandbox); }
  static void LetPollsPass(int polls, const testing::SandboxProcess& gateway) {
    const std::size_t before = Count(gateway.Log(), "GetReceiveSms");
    ASSERT_TRUE(
        WaitFor([&] { return Count(gateway.Log(), "GetReceiveSms") >= before + static_cast<std::size_t>(polls); }));
  }

  // Waits until the follower printed `count` lines.
  static void WaitForLines(const BackgroundProgram& follower, std::size_t count) {
    ASSERT_TRUE(WaitFor([&] { return Lines(follower.OutputSoFar()).size() >= count; }))
        << follower.OutputSoFar();
  }

  std::string home;
  testing::SandboxProcess sandbox{{"--deliver-after", "600"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(Follow, InboxPrintsEachAddedMessageOnceUntilASignalStopsIt) {
  const struct {
    const char* name;
    bool json;
    int signal;
  } rows[] = {{"text, SIGTERM", false, SIGTERM}, {"json, SIGINT", true, SIGINT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A sandbox of its own: a follower prints what arrived within the overlap before its start.
    const testing::SandboxProcess gateway{{}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
    std::vector<std::string> arguments = {"inbox", "--follow", "--every", "0.05"};
    if (row.json) arguments.push_back("--json");
    const auto follower = Start(arguments, gateway);
    // Two before its first poll may be done, one with a terminal escape in it, then two after.
    std::vector<int> ids = {gateway.AddReceived("989120000001", "first"),
                            gateway.AddReceived("989120000002", "bell\x07 and \x1b]0;title\x07 line\nbreak")};
    WaitForLines(*follower, 2);
    ids.push_back(gateway.AddReceived("989120000003", "سلام"));
    ids.push_back(gateway.AddReceived("989120000004", "fourth"));
    WaitForLines(*follower, 4);
    LetPollsPass(3, gateway);
    follower->Signal(row.signal);
    const Finished finished = follower->Wait(kStopBound);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.err, "");

    const std::vector<std::string> lines = Lines(finished.out);
    ASSERT_EQ(lines.size(), 4u) << finished.out;  // the seeded messages are older than the overlap
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (row.json) {
        const json line = json::parse(lines[i]);
        EXPECT_EQ(line["id"], ids[i]);
        EXPECT_EQ(line["senderNumber"], 989120000001 + static_cast<long long>(i));
        EXPECT_EQ(line["receiveNumber"], "10001234");
        EXPECT_EQ(line["isRelayed"], false);
        EXPECT_EQ(line["receiveDate"].get<std::string>().size(), 23u);
        std::vector<std::string> keys;
        const auto ordered = nlohmann::ordered_json::parse(lines[i]);
        for (const auto& item : ordered.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "message", "senderNumber", "receiveNumber", "receiveDate",
                                                  "isRelayed"}));
      } else {
        EXPECT_EQ(lines[i].rfind(std::to_string(ids[i]) + "\t", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find("\t98912000000" + std::to_string(i + 1) + "\t10001234\tno\t"), std::string::npos);
      }
    }
    if (row.json) {
      EXPECT_EQ(json::parse(lines[1])["message"], "bell\x07 and \x1b]0;title\x07 line\nbreak");
      EXPECT_EQ(json::parse(lines[2])["message"], "سلام");
    } else {
      EXPECT_EQ(lines[1].substr(lines[1].rfind('\t') + 1), "bell\\x07 and \\x1b]0;title\\x07 line break");
      EXPECT_EQ(lines[2].substr(lines[2].rfind('\t') + 1), "سلام");
    }
  }
}

TEST_F(Follow, InboxWithStateDoesNotPrintAMessageTwiceAcrossARestart) {
  const std::string state = home + "/inbox.state";
  const std::vector<std::string> arguments = {"inbox", "--follow", "--every", "0.05", "--json", "--state", state};
  std::vector<int> ids;
  for (const int round : {1, 2, 3}) {
    SCOPED_TRACE(round);
    // Added while no follower runs: the restarted one goes on from where the last one stopped.
    ids.push_back(sandbox.AddReceived("989120000010", "while stopped " + std::to_string(round)));
    const auto follower = Start(arguments);
    WaitForLines(*follower, 1);
    ids.push_back(sandbox.AddReceived("989120000011", "while running " + std::to_string(round)));
    WaitForLines(*follower, 2);
    LetPollsPass(3);
    follower->Signal(SIGTERM);
    const Finished finished = follower->Wait(kStopBound);
    EXPECT_EQ(finished.status, 0) << finished.err;
    const std::vector<std::string> lines = Lines(finished.out);
    ASSERT_EQ(lines.size(), 2u) << finished.out;
    EXPECT_EQ(json::parse(lines[0])["id"], ids[ids.size() - 2]);
    EXPECT_EQ(json::parse(lines[1])["id"], ids.back());

    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // No temporary file is left beside the state.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);

  std::ofstream(state) << "{\"kind\":\"something else\"}";
  const Finished refused = testing::RunProgram(ZELSMS_CLI_PATH, arguments, Account());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "zelsms: --state " + state + ": not a state file of zelsms inbox --follow\n");

  // A state that cannot be written (the name of the file beside it, where it is written
  // first, is too long) stops it before it prints anything.
  const std::string nowhere = home + "/" + std::string(250, 's');
  const Finished unwritable = testing::RunProgram(
      ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05", "--state", nowhere}, Account());
  EXPECT_EQ(unwritable.status, 5);
  EXPECT_EQ(unwritable.out, "");
  EXPECT_EQ(unwritable.err, "zelsms: --state " + nowhere + ": cannot be written: File name too long\n");
}

TEST_F(Follow, InboxRefusesAStateWhoseNumbersDoNotFit) {
  const std::string state = home + "/inbox.state";
  const std::string head = R"({"kind":"zelsms inbox --follow state","version":2,"from":"2026-01-01T00:00:00.000",)"
                           R"("printed":[{"seen":"2026-01-01T00:02:00.000",)";
  const std::string withoutId = R"("withoutId":[{"sender":989120000001,"receiver":"1000","message":"m",)";
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      // Cut to 32 bits it would be 1, and the message of id 1 would never be printed.
      {head + R"("ids":[4294967297]}]})", "an id"},
      {head + R"("ids":[-2147483649]}]})", "an id"},
      {head + R"("ids":[1.5]}]})", "an id"},
      {head + R"("ids":[1e20]}]})", "an id"},
      {head + withoutId + R"("dateMs":1.5}]}]})", "a date"},
      {head + R"("withoutId":[{"sender":1e300,"receiver":"1000","message":"m","dateMs":0}]}]})", "a sender"},
      {head + withoutId + R"("dateMs":18446744073709551615}]}]})", "a date"},
      {R"({"kind":"zelsms inbox --follow state","version":1,"from":"2026-01-01T00:00:00.000",)"
       R"("printed":[[5000000000,"2026-01-01T00:00:00.000"]]})",
       "an id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::ofstream(state, std::ios::trunc) << row.text;
    const Finished finished = testing::RunProgram(
        ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05", "--state", state}, Account(), {},
        std::chrono::seconds(10));
    EXPECT_EQ(finished.status, 2) << finished.err;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zelsms: --state " + state + ": " + row.error + " that is not a whole number in range\n");
  }
}

TEST_F(Follow, InboxRemovesWhatAWriteCutShortLeftBesideItsState) {
  const std::string state = home + "/inbox.state";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const struct {
    std::string name;
    bool old;
    bool removed;
  } rows[] = {
      {"inbox.state.zelsms-Ab12Cd", true, true},   // a follower killed while it wrote
      {"inbox.state.zelsms-Ef34Gh", false, false},  // perhaps another follower's write, going on
      {"inbox.state.backup", true, false},          // the user's own
      {"inbox.state.zelsms-Ab12Cd7", true, false},
      {"other.zelsms-Ab12Cd", true, false},
  };
  for (const auto& row : rows) {
    std::ofstream(home + "/" + row.name) << "{\"kind\":\"zelsms inbox --follow st";
    if (row.old) fs::last_write_time(home + "/" + row.name, old);
  }
  const auto follower = Start({"inbox", "--follow", "--every", "0.05", "--state", state});
  LetPollsPass(2);
  follower->Signal(SIGTERM);
  const Finished finished = follower->Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(home + "/" + row.name), !row.removed);
  }
}

TEST_F(Follow, InboxMakesTheFoldersOfItsStateFile) {
  // The manual's own example on an account that never ran a program keeping state there.
  const std::string state = home + "/.local/state/zelsms-inbox";
  const auto follower = Start({"inbox", "--follow", "--every", "0.05", "--json", "--state", state});
  sandbox.AddReceived("989120000012", "kept in a new folder");
  WaitForLines(*follower, 1);
  follower->Signal(SIGTERM);
  const Finished finished = follower->Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.err, "");
  for (const std::string& folder : {home + "/.local", home + "/.local/state"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Follow, InboxReadsOnlyARegularStateFileOfBoundedSize) {
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = home + "/large";
  // Sparse: its size is what counts, not the blocks written.
  fs::resize_file((std::ofstream(large), large), (64u << 20) + 1);
  // A link to a good state: refused rather than replaced by a regular file at the first save.
  const std::string target = home + "/target";
  const std::string link = home + "/link";
  const std::string kept =
      "{\"kind\":\"zelsms inbox --follow state\",\"version\":2,\"from\":\"2026-01-01T00:00:00.000\",\"printed\":[]}\n";
  std::ofstream(target) << kept;
  fs::create_symlink(target, link);
  const std::string dangling = home + "/dangling";
  fs::create_symlink(home + "/nothing here", dangling);
  const std::string notRegular = ": not a regular file, so not a state file of zelsms inbox --follow";
  const std::string isLink =
      ": a symbolic link, which a state file may not be (it would be replaced by a regular file); name the file it "
      "points to";
  const struct {
    std::string path;
    std::string error;
  } rows[] = {
      {fifo, notRegular},
      {"/dev/zero", notRegular},
      {home, notRegular},
      {large, ": larger than 64 MiB, so not a state file of zelsms inbox --follow"},
      {link, isLink},
      {dangling, isLink},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Bounded well below what a blocked open or an endless read would take.
    const Finished finished = testing::RunProgram(
        ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05", "--state", row.path}, Account(), {},
        std::chrono::seconds(20));
    EXPECT_EQ(finished.status, 2) << finished.err;
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "zelsms: --state " + row.path + row.error + "\n");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
}

// A gateway that dates its messages otherwise than it picks them (to the minute, to the day,
// in UTC while it compares local time, not at all), with or without their Id, while the
// follower's windows pass over them: each is printed once all the same.
struct DateForm {
  const char* name;
  const char* form;  // the sandbox's --receive-dates
  bool withId;
};

void PrintTo(const DateForm& form, std::ostream* out) { *out << form.name; }

class FollowDateForms : public Follow, public ::testing::WithParamInterface<DateForm> {};

TEST_P(FollowDateForms, InboxPrintsEachMessageOnceWhateverItsDate) {
  const DateForm& row = GetParam();
  // Both under a zone far from UTC, so that a UTC date read as a local one is hours off.
  std::vector<std::string> arguments = {"--receive-dates", row.form};
  if (!row.withId) arguments.push_back("--receive-without-id");
  const testing::SandboxProcess gateway{arguments, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}, {"TZ", "Asia/Tehran"}}};
  Environment environment = Account(gateway.BaseUrl());
  environment.emplace_back("TZ", "Asia/Tehran");
  // A short overlap, so that the windows pass over each message within the test.
  BackgroundProgram follower(ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05", "--overlap", "0.3", "--json"},
                             environment);
  // Added once it has polled: its first window starts an overlap before its own start, which
  // a loaded machine may delay past the moment they arrive.
  LetPollsPass(1, gateway);
  const std::vector<std::string> texts = {"one", "two", "three"};
  for (const std::string& text : texts) ASSERT_GT(gateway.AddReceived("989120000040", text), 0);
  WaitForLines(follower, texts.size());
  // Each poll waits 0.05 s: 40 of them are at least 2 s, far past the windows that held the
  // messages (an overlap each side) and past the moment their ids are forgotten.
  LetPollsPass(40, gateway);
  follower.Signal(SIGTERM);
  const Finished finished = follower.Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  std::vector<std::string> printed;
  for (const std::string& line : Lines(finished.out)) printed.push_back(json::parse(line)["message"]);
  EXPECT_EQ(printed, texts) << finished.out;
  EXPECT_EQ(finished.err, row.withId ? ""
                                     : "zelsms: the gateway gave no Id for some messages; each is told apart by its "
                                       "sender, receiver, text and date, and printed once\n");
}

INSTANTIATE_TEST_SUITE_P(, FollowDateForms,
                         ::testing::Values(DateForm{"Seconds", "seconds", true}, DateForm{"Minutes", "minutes", true},
                                           DateForm{"DateOnly", "date", true}, DateForm{"UtcInTehran", "utc", true},
                                           DateForm{"None", "none", true},
                                           DateForm{"SecondsNoId", "seconds", false},
                                           DateForm{"MinutesNoId", "minutes", false},
                                           DateForm{"DateOnlyNoId", "date", false},
                                           DateForm{"UtcInTehranNoId", "utc", false},
                                           DateForm{"NoneNoId", "none", false}),
                         [](const ::testing::TestParamInfo<DateForm>& info) { return std::string(info.param.name); });

TEST_F(Follow, InboxResetMarksEachPrintedWindowVisited) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    std::vector<std::string> arguments = {"inbox", "--follow", "--every", "0.05"};
    if (reset) arguments.push_back("--reset");
    const std::size_t before = Count(sandbox.Log(), "resetReceiveSmsVisitedStatus");
    const auto follower = Start(arguments);
    sandbox.AddReceived("989120000020", "to be marked visited");
    WaitForLines(*follower, 1);
    if (reset) {
      EXPECT_TRUE(WaitFor([&] { return Count(sandbox.Log(), "resetReceiveSmsVisitedStatus user=demo") > before; }))
          << sandbox.Log();
    } else {
      LetPollsPass(3);
      EXPECT_EQ(Count(sandbox.Log(), "resetReceiveSmsVisitedStatus"), before);
    }
    follower->Signal(SIGTERM);
    EXPECT_EQ(follower->Wait(kStopBound).status, 0);
  }
}

// A local clock reading `secondsAgo` before now, as ISO 8601 to the second.
std::string LocalReading(long secondsAgo) {
  const std::time_t at = std::time(nullptr) - secondsAgo;
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The value of a form parameter of a request, from its query or its body, decoded.
std::string Parameter(const testing::RecordedRequest& request, const std::string& name) {
  const std::string form = request.Query().value_or("") + "&" + request.body;
  const std::size_t at = ("&" + form).find("&" + name + "=");
  if (at == std::string::npos) return "(none)";
  std::string encoded = form.substr(at + name.size() + 1);
  encoded = encoded.substr(0, encoded.find('&'));
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += encoded[i] == '+' ? ' ' : encoded[i];
    }
  }
  return decoded;
}

TEST_F(Follow, InboxResetsTheSpanPrintedAndRetriesAFailedResetOverIt) {
  testing::RecordingServer gateway;
  const std::string since = LocalReading(86'400);
  const std::string latest = LocalReading(3'600);
  const std::string messages = R"([{"Message":"early","SenderNumber":989120000050,"ReceiveNumber":"10001234","Id":1,)"
                               R"("ReceiveDate":")" + LocalReading(7'200) + R"(","IsRelayed":false},)"
                               R"({"Message":"latest","SenderNumber":989120000051,"ReceiveNumber":"10001234","Id":2,)"
                               R"("ReceiveDate":")" + latest + R"(","IsRelayed":false}])";
  // One exchange a connection: a poll, its reset, the next poll, the reset asked again...
  gateway.Enqueue(testing::ScriptedAnswer::Reply(200, messages));
  gateway.Enqueue(testing::ScriptedAnswer::Reply(200, "False"));
  gateway.Enqueue(testing::ScriptedAnswer::Reply(200, "[]"));
  gateway.Enqueue(testing::ScriptedAnswer::Reply(500, "Internal Server Error"));
  gateway.Enqueue(testing::ScriptedAnswer::Reply(200, "[]"));
  gateway.Enqueue(testing::ScriptedAnswer::Reply(200, "True"));
  gateway.SetDefault(testing::ScriptedAnswer::Reply(200, "[]"));
  BackgroundProgram follower(ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05", "--reset", "--since", since},
                             Account(gateway.BaseUrl()));
  ASSERT_TRUE(gateway.WaitForRequests(10, std::chrono::seconds(30)));
  follower.Signal(SIGTERM);
  const Finished finished = follower.Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(Lines(finished.out).size(), 2u) << finished.out;

  std::vector<std::string> resets;
  for (const testing::RecordedRequest& request : gateway.Requests()) {
    if (request.Path().find("resetReceiveSmsVisitedStatus") == std::string::npos) continue;
    resets.push_back(Parameter(request, "startDate") + " to " + Parameter(request, "endDate"));
  }
  // From the window's start to the latest message printed, not to the window's end (now plus
  // the overlap): asked three times over that span, and no more once it was reset.
  const std::string span = since + ".000Z to " + latest + ".000Z";
  EXPECT_EQ(resets, (std::vector<std::string>{span, span, span}));

  const std::vector<std::string> said = Lines(finished.err);
  ASSERT_EQ(said.size(), 2u) << finished.err;
  const std::string shown = since + ".000 to " + latest + ".000 was not reset (";
  EXPECT_EQ(said[0], "zelsms: the visited status from " + shown +
                         "the gateway answered False); the next poll asks again over the same span");
  EXPECT_EQ(said[1].rfind("zelsms: the visited status from " + shown + "no answer from ", 0), 0u) << said[1];
  const std::string tail = "HTTP status 500); the next poll asks again over the same span";
  EXPECT_EQ(said[1].substr(said[1].size() - std::min(said[1].size(), tail.size())), tail) << said[1];
}

TEST_F(Follow, InboxGoesOnFromAStateOfTheEarlierForm) {
  // The earlier form kept [id, receive date] pairs: an id printed then is not printed again.
  const int printedBefore = sandbox.AddReceived("989120000060", "printed by the earlier release");
  const std::string state = home + "/inbox.state";
  std::ofstream(state) << R"({"kind":"zelsms inbox --follow state","version":1,"from":")" << LocalReading(60)
                       << R"(.000","printed":[[)" << printedBefore << R"(,")" << LocalReading(0) << R"(.000"]]})";
  const auto follower = Start({"inbox", "--follow", "--every", "0.05", "--json", "--state", state});
  const int added = sandbox.AddReceived("989120000061", "new");
  WaitForLines(*follower, 1);
  LetPollsPass(3);
  follower->Signal(SIGTERM);
  const Finished finished = follower->Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  const std::vector<std::string> lines = Lines(finished.out);
  ASSERT_EQ(lines.size(), 1u) << finished.out;
  EXPECT_EQ(json::parse(lines[0])["id"], added);
  std::ifstream in(state);
  EXPECT_EQ(json::parse(in)["version"], 2);
}

TEST_F(Follow, InboxWithStateKnowsMessagesWithoutAnIdAcrossARestart) {
  const testing::SandboxProcess gateway{{"--receive-without-id"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  const std::string state = home + "/inbox.state";
  std::vector<std::string> texts;
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    texts.push_back("without an id " + std::to_string(round));
    ASSERT_GT(gateway.AddReceived("989120000070", texts.back()), 0);
    const auto follower = Start({"inbox", "--follow", "--every", "0.05", "--json", "--state", state}, gateway);
    WaitForLines(*follower, 1);
    LetPollsPass(3, gateway);
    follower->Signal(SIGTERM);
    const Finished finished = follower->Wait(kStopBound);
    EXPECT_EQ(finished.status, 0) << finished.err;
    const std::vector<std::string> lines = Lines(finished.out);
    ASSERT_EQ(lines.size(), 1u) << finished.out;
    EXPECT_EQ(json::parse(lines[0])["message"], texts.back());
  }
}

// From the signal to the exit: the poll in flight is cancelled, not waited out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kCancelBound = std::chrono::milliseconds(2000);
#else
constexpr auto kCancelBound = std::chrono::milliseconds(200);
#endif

TEST_F(Follow, AStopCancelsThePollInFlightAndRecordsNothingOfIt) {
  const std::string state = home + "/cut.state";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } rows[] = {
      {"inbox", {"--timeout", "600", "inbox", "--follow", "--every", "0.05", "--state", state}},
      {"delivery", {"--timeout", "600", "delivery", "700000001", "--follow", "--every", "0.05"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingServer gateway;
    gateway.SetDefault(testing::ScriptedAnswer::Raw("", testing::ScriptedAnswer::Then::Stall));
    BackgroundProgram follower(ZELSMS_CLI_PATH, row.arguments, Account(gateway.BaseUrl()));
    ASSERT_TRUE(gateway.WaitForRequests(1, std::chrono::seconds(30)));
    const std::string stateBefore = ReadFile(state);
    const auto signalled = std::chrono::steady_clock::now();
    follower.Signal(SIGTERM);
    // Ends at once, printing nothing of the poll cut short and saying nothing of it.
    const Finished finished = follower.Wait(kStopBound);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_LE(took, kCancelBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(ReadFile(state), stateBefore);  // the state as the follower started with it
  }
}

TEST_F(Follow, InboxEndsWithAnErrorWhenItsOutputIsGone) {
  sandbox.AddReceived("989120000030", "one");
  sandbox.AddReceived("989120000031", "two");
  const struct {
    const char* name;
    std::string script;
  } rows[] = {
      // The reader takes one line and leaves while the follower waits for more.
      {"a reader that left", "\"$0\" \"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"},
      {"a full disk", "exec \"$0\" \"$@\" >/dev/full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished finished = testing::RunProgram(
        "/bin/bash", {"-c", row.script, ZELSMS_CLI_PATH, "inbox", "--follow", "--every", "0.05"}, Account());
    EXPECT_EQ(finished.status, 5) << finished.err;
    EXPECT_NE(finished.err.find("standard output"), std::string::npos) << finished.err;
  }
}

TEST_F(Follow, InboxGoesOnWithoutAnAnswerAndStopsOnAnUnreadableOne) {
  BackgroundProgram follower(ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05"},
                             Account(testing::ClosedPortUrl()));
  // Three failed polls, each said on standard error with the wait before the next.
  ASSERT_TRUE(WaitFor([&] { return Count(follower.ErrorSoFar(), "; asking again in ") >= 3; })) << follower.ErrorSoFar();
  follower.Signal(SIGTERM);
  const Finished finished = follower.Wait(kStopBound);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "");
  // The wait doubles after each failure.
  EXPECT_NE(finished.err.find("; asking again in 0.05s\n"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("; asking again in 0.1s\n"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("; asking again in 0.2s\n"), std::string::npos) << finished.err;

  Environment wrong = Account();
  wrong.back().second = "not the password";
  const Finished unreadable =
      testing::RunProgram(ZELSMS_CLI_PATH, {"inbox", "--follow", "--every", "0.05"}, wrong);
  EXPECT_EQ(unreadable.status, 4) << unreadable.err;
  EXPECT_EQ(unreadable.err.rfind("zelsms: Invalid username or password", 0), 0u) << unreadable.err;
}

TEST_F(Follow, OptionsOfTheFollowerNeedFollow) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } rows[] = {
      {{"inbox", "--since", "now", "--until", "now", "--every", "1"}, "zelsms: --every requires --follow"},
      {{"inbox", "--since", "now", "--until", "now", "--reset"}, "zelsms: --reset requires --follow"},
      {{"inbox", "--follow", "--until", "now"}, "zelsms: --follow excludes --until"},
      {{"inbox", "--since", "now"}, "zelsms: --until is required without --follow"},
      {{"inbox", "--follow", "--every", "0"}, "zelsms: --every: a duration from 1 ms to 3650d"},
      {{"delivery", "1", "--give-up-after", "1h"}, "zelsms: --give-up-after requires --follow"},
      {{"delivery", "1", "--follow", "--every", "5ms"}, "zelsms: --every: a duration from 1 ms to 3650d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const Finished finished = testing::RunProgram(ZELSMS_CLI_PATH, row.arguments, Account());
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.err.rfind(row.error, 0), 0u) << finished.err;
  }
}

// Its own sandbox, whose messages reach their final states within the test.
class DeliveryFollow : public Follow {
 protected:
  testing::SandboxProcess delivering{{"--deliver-after", "0.3"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};

  std::vector<long long> Send(const std::string& numbers) const {
    const Finished sent = testing::RunProgram(
        ZELSMS_CLI_PATH, {"send", "--json", "--sender", "10001234", "--to", numbers, "hello"}, Account(delivering.BaseUrl()));
    EXPECT_EQ(sent.status, 0) << sent.err;
    return json::parse(sent.out)["zelIds"].get<std::vector<long long>>();
  }
};

TEST_F(DeliveryFollow, PrintsEachChangeOnceUntilEveryStateIsFinal) {
  for (const bool asJson : {false, true}) {
    SCOPED_TRACE(asJson);
    const std::vector<long long> ids = Send("09120000001,09900000006,09900000021");
    const std::string list = std::to_string(ids[0]) + "," + std::to_string(ids[1]);
    std::vector<std::string> arguments = {"delivery", "--follow", "--every", "0.05", list, std::to_string(ids[2]),
                                          std::to_string(ids[0])};
    if (asJson) arguments.push_back("--json");
    const Finished finished = testing::RunProgram(ZELSMS_CLI_PATH, arguments, Account(delivering.BaseUrl()));
    ASSERT_EQ(finished.status, 0) << finished.err;
    // Each id: queued first (unless a loaded machine asked first only after the sandbox had
    // moved it on), then its final state, and nothing more.
    const std::map<long long, std::string> final = {
        {ids[0], "Sent delivered"}, {ids[1], "Block failed"}, {ids[2], "NotDeliveredUnknownNumber failed"}};
    std::map<long long, std::vector<std::string>> seen;
    for (const std::string& line : Lines(finished.out)) {
      if (asJson) {
        const json j = json::parse(line);
        EXPECT_EQ(j.size(), 4u) << line;
        seen[j["zelId"]].push_back(j["statusName"].get<std::string>() + " " + j["delivery"].get<std::string>());
        if (j["statusName"] == "Block") {
          EXPECT_EQ(j["status"], 6);
        }
      } else {
        const std::size_t space = line.find(' ');
        seen[std::stoll(line.substr(0, space))].push_back(line.substr(space + 1));
      }
    }
    ASSERT_EQ(seen.size(), final.size()) << finished.out;
    for (const auto& [id, last] : final) {
      const std::vector<std::string>& states = seen[id];
      const bool queuedFirst = states == std::vector<std::string>{"InQueue pending", last};
      EXPECT_TRUE(queuedFirst || states == std::vector<std::string>{last}) << id << "\n" << finished.out;
    }
  }
}

TEST_F(DeliveryFollow, GivesUpAfterItsTimeWithStatesStillPending) {
  const std::vector<long long> ids = Send("09120000001,09900000099");
  const Finished finished = testing::RunProgram(
      ZELSMS_CLI_PATH,
      {"delivery", "--follow", "--every", "0.05", "--give-up-after", "1.5", std::to_string(ids[0]), std::to_string(ids[1])},
      Account(delivering.BaseUrl()));
  EXPECT_EQ(finished.status, 6) << finished.err;
  EXPECT_EQ(finished.err, "zelsms: gave up after 1.5s: 1 of 2 states are not final\n");
  // Both queued first, unless a loaded machine asked first only after the sandbox had moved
  // them on; then each state once.
  const std::vector<std::string> queued = {std::to_string(ids[0]) + " InQueue pending",
                                           std::to_string(ids[1]) + " InQueue pending"};
  const std::vector<std::string> last = {std::to_string(ids[0]) + " Sent delivered",
                                         std::to_string(ids[1]) + " 99 pending"};
  std::vector<std::string> lines = Lines(finished.out);
  if (lines.size() == queued.size() + last.size()) {
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), queued) << finished.out;
    lines.erase(lines.begin(), lines.begin() + 2);
  }
  EXPECT_EQ(lines, last) << finished.out;
}

}  // namespace
}  // namespace zelsms
