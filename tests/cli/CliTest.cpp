// The zelsms program as a script runs it: a child process against the real sandbox and the
// tests' recording server, its exit code, standard output and standard error checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale.h>
#include <poll.h>
#include <regex>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "RecordingServer.h"
#include "SandboxProcess.h"
#include "zelsms/FormEncoding.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::Finished;
using testing::ScriptedAnswer;

// Starts the zelsms program as a child process for nearly every check and compares its exit code
// and both output streams with what a script would rely on. Calls go to one of two servers: the
// sandbox, which keeps an account with credit and messages, and a recorder, which gives scripted
// answers and keeps the requests it received. Many tests are tables of arguments and expected
// results run by one loop. Those that need a terminal, a closed descriptor or a crash start the
// program through forkpty, a shell or fork instead. Both servers are new for each test, so the
// credit and the request counts start afresh.
constexpr const char* kPassword = "S3cret-for-cli-tests";

// Sandbox and recorder both run in every test; a test picks one by the URL it hands to Account,
// and the short form of Zelsms takes the sandbox.
class Cli : public testing::CliFixture {
 protected:
  Cli() : CliFixture("cli", kPassword) {}

  using CliFixture::Zelsms;
  // Declaring this overload would hide the base class's Zelsms, which the using line above brings
  // back; the call inside goes to that one.
  Finished Zelsms(const std::vector<std::string>& arguments) const { return Zelsms(arguments, Account(sandbox.BaseUrl())); }

  // Replaces an earlier config. The temporary stream is closed at the end of its statement, so the
  // text is written before the mode is set, and setting the mode afterwards makes it exact
  // whatever the umask took away at creation.
  void WriteConfig(const std::string& text, fs::perms permissions) const {
    fs::create_directories(home + "/.config/zelsms");
    const std::string path = home + "/.config/zelsms/config";
    std::ofstream(path) << text;
    fs::permissions(path, permissions);
  }

  // Both streams are searched, as a password could come out in a result as well as in an error or
  // a --verbose line.
  static void ExpectNoPassword(const Finished& finished) {
    EXPECT_EQ(finished.out.find(kPassword), std::string::npos) << finished.out;
    EXPECT_EQ(finished.err.find(kPassword), std::string::npos) << finished.err;
  }

  // The account with more variables set, later ones winning over earlier ones.
  static Environment With(Environment environment, const Environment& more) {
    // The list is taken by value, so the caller's own stays as it was and can be extended again
    // for the next row.
    environment.insert(environment.end(), more.begin(), more.end());
    return environment;
  }

  // Runs zelsms through sh with `redirection` applied to it (">/dev/full", "2>&-").
  Finished Redirected(const std::string& redirection, const std::vector<std::string>& arguments,
                      const Environment& environment) const {
    // After -c and its script, sh takes the next argument as $0 and the rest as "$@", so the
    // arguments reach zelsms without being parsed by the shell; only the redirection is. With exec
    // the program takes the shell's place, and the status seen is its own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" " + redirection, ZELSMS_CLI_PATH};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return testing::RunProgram("/bin/sh", shell, environment);
  }

  static bool HasLocale(const char* name) {
    // newlocale gives null for a locale the machine lacks and, unlike setlocale, leaves the locale
    // of the test process alone.
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
    if (locale == nullptr) return false;
    ::freelocale(locale);
    return true;
  }

  // Nothing is delivered while a test runs, however slow the build (sanitizers) makes it.
  testing::SandboxProcess sandbox{{"--deliver-after", "600"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  // Gives answers the sandbox would not, such as "abc" for a credit, and lets a test compare the
  // request exactly as it arrived.
  testing::RecordingServer recorder;
};

TEST_F(Cli, EveryCommandAnswersInTextAndInJson) {
  // The credit of 999 is the sandbox's 1000 less the one part sent below, so that send has to run
  // before the rows, and a second one would break the figure.
  const struct {
    std::vector<std::string> arguments;
    std::string text;  // standard output without --json
    std::function<void(const json&)> check;
  } rows[] = {
      {{"credit"}, "999\n", [](const json& j) { EXPECT_EQ(j, json::parse(R"({"credit":999})")); }},
      {{"discount-credit"}, "250\n", [](const json& j) { EXPECT_EQ(j, json::parse(R"({"discountCredit":250})")); }},
      {{"count", "سلام"}, "1 part, UCS-2, 4 units, 66 left in the last part\n",
       [](const json& j) {
         // Each of the four letters takes one unit of UCS-2, and one part holds 70, which leaves
         // 70 - 4 = 66.
         EXPECT_EQ(j, json::parse(R"({"encoding":"UCS-2","units":4,"segments":1,"unitsPerSegment":70,"unitsLeft":66})"));
       }},
      {{"inbox-reset", "--since", "2015-09-09", "--until", "2016-02-03"}, "true\n",
       [](const json& j) { EXPECT_EQ(j, json::parse(R"({"reset":true})")); }},
      {{"delivery", "700000001,700000002", "42"}, "700000001 InQueue\n700000002 NotFound\n42 NotFound\n",
       [](const json& j) {
         // The send below gets id 700000001 and is still in the queue because of the long delivery
         // delay. The next id has not been given out and 42 never was, so both are NotFound, in
         // the order asked for.
         EXPECT_EQ(j, json::parse(R"([{"zelId":700000001,"status":2,"statusName":"InQueue"},)"
                                  R"({"zelId":700000002,"status":0,"statusName":"NotFound"},)"
                                  R"({"zelId":42,"status":0,"statusName":"NotFound"}])"));
       }},
  };
  // One message for the delivery rows to find; it costs the credit one part.
  const Finished sent = Zelsms({"send", "--sender", "10001234", "--to", "09120000001", "سلام", "--json"});
  // Fatal, since the delivery and credit rows would all fail without this message.
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(json::parse(sent.out), json::parse(R"({"status":1,"statusName":"tsSuccessful","id":"1",)"
                                               R"("warningMessage":"","zelIds":[700000001],"segments":1,"encoding":"UCS-2"})"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.front());
    // Each row runs twice, once as text and once as JSON, so a command belongs in this table only
    // if running it again gives the same result.
    const Finished text = Zelsms(row.arguments);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, row.text);
    std::vector<std::string> withJson = row.arguments;
    withJson.push_back("--json");  // after the command: the program's options are taken there too
    const Finished document = Zelsms(withJson);
    EXPECT_EQ(document.status, 0) << document.err;
    // The parsed document is compared, so spacing and the order of keys are free, while an extra
    // or missing key fails.
    row.check(json::parse(document.out));
    ExpectNoPassword(text);
  }
}

TEST_F(Cli, DatesAndMessagesComeBackReadable) {
  const Finished expiry = Zelsms({"--json", "expiry"});
  ASSERT_EQ(expiry.status, 0) << expiry.err;
  const std::string date = json::parse(expiry.out)["panelExpireDate"];
  // 23 characters is a full date with milliseconds: 10 for the day, 1 for the T, 8 for the time
  // and 4 for the fraction.
  EXPECT_EQ(date.size(), 23u);
  EXPECT_EQ(date.substr(10), "T00:00:00.000");
  const Finished time = Zelsms({"server-time", "--json"});
  ASSERT_EQ(time.status, 0) << time.err;
  // The sandbox's clock moves on, so the length of the time is checked and not its value.
  EXPECT_EQ(json::parse(time.out)["serverTime"].get<std::string>().size(), 23u);
  EXPECT_EQ(Zelsms({"server-time"}).out.back(), '\n');

  const Finished inbox = Zelsms({"inbox", "--since", "2015-09-09", "--until", "2015-09-10", "--json"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  // The sender is a number in JSON and the receiver a string; comparing whole documents pins these
  // types too.
  EXPECT_EQ(json::parse(inbox.out),
            json::parse(R"([{"id":1,"message":"سلام، پیام آزمایشی","senderNumber":989121110001,)"
                        R"("receiveNumber":"10001234","receiveDate":"2015-09-09T10:15:00.000","isRelayed":false}])"));
  const Finished table = Zelsms({"inbox", "--since", "2015-09-09", "--until", "2015-09-10"});
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')), "id\tdate\tsender\treceiver\trelayed\tmessage");
  EXPECT_NE(table.out.find("\t989121110001\t10001234\tno\tسلام، پیام آزمایشی\n"), std::string::npos) << table.out;
  // The line feed in front shows that the id opens the line. The table writes a space for the T
  // and leaves out the zero milliseconds that JSON keeps.
  EXPECT_NE(table.out.find("\n1\t2015-09-09 10:15:00\t"), std::string::npos) << table.out;

  const Finished sent = Zelsms({"send", "--sender", "10001234", "--to", "09120000001,09120000002", "hello"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // One id for each recipient, in one line; parts counts the parts of the message, not the
  // recipients, so it stays 1 for two of them.
  EXPECT_EQ(sent.out, "tsSuccessful id=1 zelIds=700000001,700000002 parts=1 encoding=GSM-7\n");
}

// libphonenumber (with protobuf and ICU) cost the loader a third of a short command's start,
// and libsqlite3 a tenth: only a batch loads them, with their modules. The loader's own
// account (LD_DEBUG=files) says.
TEST_F(Cli, OnlyABatchLoadsTheNumberReaderAndSqlite) {
  // With LD_DEBUG=files the dynamic loader reports each library it opens on standard error, so the
  // checks search that stream instead of comparing it.
  Environment traced = Account(sandbox.BaseUrl());
  traced.emplace_back("LD_DEBUG", "files");
  const Finished credit = Zelsms({"credit"}, traced);
  ASSERT_EQ(credit.status, 0) << credit.err;
  // A library that must be there comes first: if the loader reported nothing, the checks for
  // absent names below would pass without proving anything.
  EXPECT_NE(credit.err.find("file=libcurl.so"), std::string::npos) << credit.err;  // the account is read
  EXPECT_EQ(credit.err.find("phonenumber"), std::string::npos) << credit.err;
  EXPECT_EQ(credit.err.find("zelsms-numbers"), std::string::npos) << credit.err;
  EXPECT_EQ(credit.err.find("sqlite"), std::string::npos) << credit.err;
  EXPECT_EQ(credit.err.find("libpq"), std::string::npos) << credit.err;

  const std::string file = home + "/list.csv";
  // A number with spaces and a country code, read with --region, gives the number reader work to
  // do.
  std::ofstream(file) << "to,message\n+98 912 000 0001,hi\n";
  // The dry run sends nothing, yet it loads both the number module and the SQLite one.
  const Finished batch = Zelsms({"batch", "--sender", "10001234", "--region", "IR", "--dry-run", file}, traced);
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.err.find("zelsms-numbers.so"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("libphonenumber.so"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("zelsms-sqlite.so"), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("libsqlite3.so"), std::string::npos) << batch.err;
  // libpq only for a journal in PostgreSQL.
  EXPECT_EQ(batch.err.find("libpq"), std::string::npos) << batch.err;
}

TEST_F(Cli, EachExitCodeHasItsCause) {
  // A URL with no listener behind it, for the row that must end in code 3 without an answer.
  const std::string closed = testing::ClosedPortUrl();
  // The same "abc" serves several rows: it is not True, not a number and not a send result, and
  // the command decides which of these the error names.
  recorder.SetDefault(ScriptedAnswer::Reply(200, "abc"));
  // Rows share the two servers but none depends on an earlier one. Code 1 stands for a request the
  // gateway turned down, 2 for a mistake in the arguments or settings, 3 for no answer, and 4 for
  // an unreadable answer or a refused login. Only the start of the error is given, so further
  // lines may follow it.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    Environment environment;
    int status;
    std::string err;  // what standard error starts with
  } rows[] = {
      {"a refused send", {"send", "--sender", "999", "--to", "09120000001", "x"}, Account(sandbox.BaseUrl()), 1,
       "zelsms: the gateway refused the message: PrivateNumberIsIncorrect (the sender number is not one of the account's)"},
      {"a reset not answered True", {"inbox-reset", "--since", "now", "--until", "now"}, Account(recorder.BaseUrl()), 1,
       "zelsms: the gateway did not answer True"},
      {"an unknown option", {"credit", "--bogus"}, Account(sandbox.BaseUrl()), 2, "zelsms: "},
      // Refused without repeating the arguments, as the message for an unknown option would.
      {"a password as an option", {"credit", "--password", kPassword}, Account(sandbox.BaseUrl()), 2,
       "zelsms: no option takes the password"},
      {"a password as an option's value", {"--pass=" + std::string(kPassword), "credit"}, Account(sandbox.BaseUrl()), 2,
       "zelsms: no option takes the password"},
      {"an unknown command", {"balance"}, Account(sandbox.BaseUrl()), 2, "zelsms: unknown command \"balance\""},
      {"a bad date", {"inbox", "--since", "yesterday", "--until", "now"}, Account(sandbox.BaseUrl()), 2,
       "zelsms: --since: \"yesterday\" is not a date"},
      {"a bad method", {"--method", "put", "credit"}, Account(sandbox.BaseUrl()), 2, "zelsms: "},
      {"a bad id", {"delivery", "7x"}, Account(sandbox.BaseUrl()), 2, "zelsms: delivery: \"7x\" is not a gateway id"},
      {"no password", {"credit"}, {{"HOME", home}, {"ZELSMS_GATEWAY_URL", sandbox.BaseUrl()}, {"ZELSMS_USERNAME", "demo"}},
       2, "zelsms: no password: set ZELSMS_PASSWORD, give --password-stdin"},
      {"no user", {"credit"}, {{"HOME", home}, {"ZELSMS_PASSWORD", kPassword}}, 2, "zelsms: no user name"},
      {"message not UTF-8", {"count", "ab\xFF"}, Account(sandbox.BaseUrl()), 2,
       "zelsms: the message is not UTF-8: byte 2"},
      {"no gateway listening", {"credit"}, Account(closed), 3,
       "zelsms: no answer from " + closed + " (CouldNotConnect): Couldn't connect"},
      {"an answer that is no number", {"credit"}, Account(recorder.BaseUrl()), 4,
       "zelsms: 'abc' is not a valid integer value"},
      {"an answer that is no send result", {"send", "--sender", "1", "--to", "2", "x"}, Account(recorder.BaseUrl()), 4,
       "zelsms: abc: expected a send result as JSON"},
      {"a wrong password", {"credit"},
       {{"HOME", home}, {"ZELSMS_GATEWAY_URL", sandbox.BaseUrl()}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", "x"}},
       4, "zelsms: Invalid username or password: the gateway refused the user name or password"},
      // Only the commands named get their options: a value that is another command's name
      // leaves the command that runs its own.
      {"a user named as a command", {"--user", "send", "credit"}, Account(sandbox.BaseUrl()), 4,
       "zelsms: Invalid username or password: the gateway refused the user name or password"},
      {"a wrong password for a date", {"expiry"},
       {{"HOME", home}, {"ZELSMS_GATEWAY_URL", sandbox.BaseUrl()}, {"ZELSMS_USERNAME", "demo"}, {"ZELSMS_PASSWORD", "x"}},
       4, "zelsms: Invalid username or password: the gateway refused the user name or password"},
      // Said as the account's refusal whatever the answer was to be read as.
      {"a wrong user name for a send", {"--user", "nobody", "send", "--sender", "10001234", "--to", "09120000001", "x"},
       Account(sandbox.BaseUrl()), 4,
       "zelsms: Invalid username or password: the gateway refused the user name or password"},
      {"a wrong user name for delivery states", {"--user", "nobody", "delivery", "700000001"},
       Account(sandbox.BaseUrl()), 4,
       "zelsms: Invalid username or password: the gateway refused the user name or password"},
      {"a wrong user name for the inbox", {"--user", "nobody", "inbox", "--since", "now", "--until", "now"},
       Account(sandbox.BaseUrl()), 4,
       "zelsms: Invalid username or password: the gateway refused the user name or password"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished finished = Zelsms(row.arguments, row.environment);
    EXPECT_EQ(finished.status, row.status) << finished.err;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: it
    // gives 0 if the text begins with row.err and npos otherwise.
    EXPECT_EQ(finished.err.rfind(row.err, 0), 0u) << finished.err;
    ExpectNoPassword(finished);
  }
  EXPECT_EQ(Zelsms({"--help"}).status, 0);
  EXPECT_NE(Zelsms({"--help"}).out.find("4  an answer that could not be read"), std::string::npos);
  const std::string help = Zelsms({"--help"}).out;
  const std::string last = "`zelsms COMMAND --help` lists a command's options.\n";
  // The min keeps the subtraction from wrapping below zero: for a help text shorter than the
  // sentence, the whole text is compared and the check fails instead of substr throwing.
  EXPECT_EQ(help.substr(help.size() - std::min(help.size(), last.size())), last) << help;
  EXPECT_EQ(Zelsms({"send", "--help"}).status, 0);
  // Where the password comes from, only for the commands that use the account.
  for (const char* command : {"credit", "batch"}) {
    // One command that calls the gateway directly and one that sends a list: both need the
    // account, so their help has to name the variable.
    EXPECT_NE(Zelsms({command, "--help"}).out.find("ZELSMS_PASSWORD"), std::string::npos) << command;
  }
  for (const char* command : {"count", "batch-report"}) {
    // These two work without the gateway, one on its argument and one on a journal, so offering a
    // password option would mislead.
    EXPECT_EQ(Zelsms({command, "--help"}).out.find("--password-stdin"), std::string::npos) << command;
  }
  // The version macro is a string literal that the compiler joins to its neighbours. The option is
  // taken after a command too, and the count is not run.
  EXPECT_EQ(Zelsms({"count", "--version"}).out, "zelsms " ZELSMS_TEST_VERSION "\n");
}

// A server in the gateway's place that echoes the request puts the password in its answer,
// which an error quotes: the error shows it hidden.
TEST_F(Cli, AnEchoedPasswordIsNotShownInAnError) {
  // The echo carries the request's own parameters back, so the real password is in the text that
  // the failed conversion quotes.
  recorder.SetDefault(ScriptedAnswer::Echo());
  for (const char* method : {"post", "get"}) {
    SCOPED_TRACE(method);
    const Finished credit = Zelsms({"--method", method, "credit"}, Account(recorder.BaseUrl()));
    EXPECT_EQ(credit.status, 4);
    // The same text is expected for both methods, whether the password went out in the body or in
    // the URL, and the rest of the echo stays readable.
    EXPECT_EQ(credit.err, "zelsms: 'echo: username=demo&password=***' is not a valid integer value\n");
    ExpectNoPassword(credit);
    const Finished delivery = Zelsms({"--method", method, "delivery", "5"}, Account(recorder.BaseUrl()));
    EXPECT_EQ(delivery.status, 4);
    // Here the password stands in the middle of the parameters: hiding it must stop at the next &,
    // or zelIds=5 would be lost from the message.
    EXPECT_NE(delivery.err.find("echo: username=demo&password=***&zelIds=5"), std::string::npos) << delivery.err;
    ExpectNoPassword(delivery);
  }
}

TEST_F(Cli, ThePasswordComesFromStandardInputAndIsNeverShown) {
  Environment noPassword = Account(recorder.BaseUrl());
  // Relies on Account putting the password last. If another variable were dropped, the password
  // would still come from the environment and standard input would go untested.
  noPassword.pop_back();  // ZELSMS_PASSWORD
  recorder.SetDefault(ScriptedAnswer::Reply(200, "1500"));
  // The line feed ends the input line and must not become part of the password, which the exact
  // comparison of the request body below would show.
  const Finished finished = Zelsms({"--password-stdin", "--verbose", "credit"}, noPassword, std::string(kPassword) + "\n");
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "1500\n");
  ExpectNoPassword(finished);
  EXPECT_NE(finished.err.find("zelsms: POST " + recorder.BaseUrl() + "/fa/publicapi/getCredit body username=demo&password=***\n"),
            std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("zelsms: -> HTTP 200 (getCredit)\n"), std::string::npos) << finished.err;
  // The recorder has what was really sent: the password is hidden in the log line but has to reach
  // the gateway unchanged.
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, std::string("username=demo&password=") + FormEncode(kPassword));

  // By GET the password travels in the URL, which --verbose still writes with ***.
  const Finished get = Zelsms({"--verbose", "--method", "get", "credit"}, Account(recorder.BaseUrl()));
  EXPECT_EQ(get.status, 0) << get.err;
  // The log line for GET shows the query, so hiding has to work on a URL as well as on a body.
  EXPECT_NE(get.err.find("getCredit?username=demo&password=***"), std::string::npos) << get.err;
  ExpectNoPassword(get);
}

// A person at a terminal is asked, with the echo off, and nothing typed shows.
TEST_F(Cli, ThePasswordIsAskedForOnATerminalWithoutEcho) {
  // The child gets the new terminal as its standard input, output and error; the parent types and
  // reads through the master end.
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // These strings are named variables because the pointers in envp refer to their memory, which
    // has to last until execve has copied it.
    const std::string gateway = "ZELSMS_GATEWAY_URL=" + sandbox.BaseUrl();
    const std::string homeVariable = "HOME=" + home;
    char* argv[] = {const_cast<char*>(ZELSMS_CLI_PATH), const_cast<char*>("credit"), nullptr};
    // The whole environment of the child: with no ZELSMS_PASSWORD in it and no --password-stdin,
    // the program is left to ask on the terminal.
    char* envp[] = {const_cast<char*>(gateway.c_str()), const_cast<char*>("ZELSMS_USERNAME=demo"),
                    const_cast<char*>(homeVariable.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  std::string screen;
  // Adds what the terminal shows to screen until the wanted text is in it, the child's end closes
  // or ten seconds are over, and says whether the text was found. Since screen keeps growing, text
  // that arrived with an earlier read counts as well.
  const auto readUntil = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{master, POLLIN, 0};
      // Waiting in steps of 100 ms keeps the deadline in force; a blocking read would hang the
      // test if the program never wrote.
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      // On Linux, reading the master fails once the child has closed its side, so the loop ends
      // here when the program exits early.
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    return screen.find(wanted) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("Password for demo: ")) << screen;
  termios modes{};
  // On Linux the master reports the modes of the child's side. The prompt has already been seen,
  // so the echo has to be off before the program asks; otherwise characters typed at once would
  // show.
  ASSERT_EQ(::tcgetattr(master, &modes), 0);
  EXPECT_EQ(modes.c_lflag & ECHO, 0u) << "echo is on while the password is typed";
  // The terminal hands input over by lines, so the line feed is what lets the program read the
  // password.
  const std::string typed = std::string(kPassword) + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Nothing has been sent in this test, so the sandbox still has its full credit of 1000.
  EXPECT_TRUE(readUntil("1000")) << screen;
  // The child is waited for before the master is closed: closing it hangs up the terminal, and the
  // SIGHUP could end the program before its normal exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_EQ(screen.find(kPassword), std::string::npos) << screen;
}

TEST_F(Cli, ADryRunSendsNothingAndShowsTheRequest) {
  const Finished finished = Zelsms({"send", "--dry-run", "--sender", "10001234", "--to", "09120000001", "--at",
                                    "2016-02-03T08:03:05.007", "a&b", "--json"},
                                   Account(recorder.BaseUrl()));
  EXPECT_EQ(finished.status, 0) << finished.err;
  // Connections are counted, not requests, so even opening one without sending anything would fail
  // the dry run.
  EXPECT_EQ(recorder.Connections(), 0u);
  const json document = json::parse(finished.out);
  EXPECT_EQ(document["method"], "POST");
  EXPECT_EQ(document["url"], recorder.BaseUrl() + "/fa/publicapi/GroupSms");
  // The colons of the time become %3A and the & of the message %26, without which the b would read
  // as a parameter of its own. The time given without a zone keeps its digits and gets a Z.
  EXPECT_EQ(document["parameters"], "username=demo&password=***&senderNumber=10001234&numbers=09120000001&"
                                    "sendOn=2016-02-03T08%3A03%3A05.007Z&sendType=1&yourMessageIds=&message=a%26b");
  EXPECT_EQ(document["length"]["segments"], 1);
  ExpectNoPassword(finished);
}

TEST_F(Cli, AMessageFromStandardInputArrivesIntact) {
  // A minimal successful answer, so that the command ends with 0 and the request is what is
  // tested.
  recorder.SetDefault(ScriptedAnswer::Reply(200, R"({"Status":1,"Id":"9","ZelIds":[1]})"));
  // Has letters outside ASCII, a line feed inside the text and the characters &, = and %, each of
  // which would change the request if sent unencoded.
  const std::string message = "سلام\nدنیا & co = 100%";
  const Finished finished = Zelsms({"send", "--ptp", "--sender", "1", "--to", "2", "-"}, Account(recorder.BaseUrl()),
                                   message + "\n");
  EXPECT_EQ(finished.status, 0) << finished.err;
  const auto requests = recorder.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/fa/publicapi/PtpSms");
  const std::string body = requests[0].body;
  // The comparison runs to the end of the body, so it also shows that the one line feed added to
  // the input is dropped while the inner one stays.
  EXPECT_EQ(body.substr(body.find("&message=")), "&message=" + FormEncode(message));

  // The byte C3 opens a two-byte character, but "(" cannot continue it, so the text breaks at byte
  // 2, counted from 0 after "ok".
  const Finished invalid = Zelsms({"send", "--sender", "1", "--to", "2", "-"}, Account(recorder.BaseUrl()), "ok\xC3(");
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.err, "zelsms: the message is not UTF-8: byte 2 (from 0) starts no character\n");
  // Still the one request from before: the text is checked before anything is sent.
  EXPECT_EQ(recorder.Requests().size(), 1u);
}

TEST_F(Cli, TheConfigFileFillsInAndIsRefusedWhenOthersCanReadItsPassword) {
  recorder.SetDefault(ScriptedAnswer::Reply(200, "77"));
  // Just the home, so gateway, user, method and password can come from nowhere but the file.
  const Environment bare = {{"HOME", home}};
  // The first line shows that # starts a comment. The mode is 0600, which a file with a password
  // needs to be accepted.
  WriteConfig("# the account\ngateway = " + recorder.BaseUrl() + "\nuser = from-file\nmethod = get\npassword = " +
                  kPassword + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
  Finished finished = Zelsms({"credit"}, bare);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "77\n");
  ASSERT_EQ(recorder.Requests().size(), 1u);
  EXPECT_EQ(recorder.Requests()[0].method, "GET");
  // The method in the file takes effect too: the account arrives in the query of a GET and not in
  // a body.
  EXPECT_EQ(recorder.Requests()[0].Query(), std::string("username=from-file&password=") + FormEncode(kPassword));

  // Options and the environment win over the file.
  finished = Zelsms({"--user", "from-option", "--method", "post", "credit"}, {{"HOME", home}, {"ZELSMS_PASSWORD", "env"}});
  EXPECT_EQ(finished.status, 0) << finished.err;
  // User, password and method are replaced, while the gateway still comes from the file, or the
  // recorder would not have seen this request.
  EXPECT_EQ(recorder.Requests().back().body, "username=from-option&password=env");

  // The same kind of file with read permission for group and others: 0600 + 0044 gives the 0644
  // named in the error.
  WriteConfig("user = a\npassword = " + std::string(kPassword) + "\n",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  finished = Zelsms({"credit"}, bare);
  EXPECT_EQ(finished.status, 2);
  EXPECT_NE(finished.err.find("holds a password, but its permissions (0644) let others read it"), std::string::npos)
      << finished.err;
  ExpectNoPassword(finished);

  // The mode is right again, so the unknown key is the one thing left to refuse.
  WriteConfig("colour = blue\n", fs::perms::owner_read | fs::perms::owner_write);
  finished = Zelsms({"credit"}, bare);
  EXPECT_EQ(finished.status, 2);
  EXPECT_NE(finished.err.find("line 1: unknown key \"colour\""), std::string::npos) << finished.err;

  // A FIFO in the file's place is refused at once, not waited on.
  fs::remove(home + "/.config/zelsms/config");
  // The file has to be removed first, as mkfifo fails on a path that exists. Opening a FIFO for
  // reading normally blocks until someone opens it for writing, and here nobody does.
  ASSERT_EQ(::mkfifo((home + "/.config/zelsms/config").c_str(), 0600), 0);
  finished = Zelsms({"credit"}, bare);
  EXPECT_EQ(finished.status, 2);
  EXPECT_NE(finished.err.find("config: not a regular file"), std::string::npos) << finished.err;
  // Two requests from the two accepted configurations: the refused ones ended before reaching the
  // gateway.
  EXPECT_EQ(recorder.Requests().size(), 2u);
}

// The gateway writes its dates in its own locale, which need not be the user's.
TEST_F(Cli, GatewayDatesAreReadUnderGatewayLocaleThenInTheKnownForms) {
  // The results depend on the locale data installed on the machine, so without these two the test
  // is skipped, not failed.
  if (!HasLocale("de_DE.UTF-8") || !HasLocale("fa_IR.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 or fa_IR.UTF-8 is missing";
  const Environment german = {{"LC_ALL", "de_DE.UTF-8"}};
  // The field out has two uses: for status 0 it is the whole standard output, line feed included,
  // and otherwise a part of the error. The options go before the command and the environment is
  // added to the account's.
  const struct {
    const char* name;
    const char* answer;
    std::vector<std::string> options;
    Environment environment;
    int status;
    std::string out;  // standard output, or what standard error contains
  } rows[] = {
      {"the user's locale", "21.12.2027", {}, german, 0, "2027-12-21\n"},
      {"--gateway-locale", "21.12.2027", {"--gateway-locale", "de_DE.UTF-8"}, {}, 0, "2027-12-21\n"},
      {"ZELSMS_GATEWAY_LOCALE", "2027/12/21 15:34:12", {}, {{"ZELSMS_GATEWAY_LOCALE", "fa_IR.UTF-8"}}, 0,
       "2027-12-21 15:34:12\n"},
      {"the option wins", "21.12.2027", {"--gateway-locale", "de_DE.UTF-8"}, {{"ZELSMS_GATEWAY_LOCALE", "C"}}, 0,
       "2027-12-21\n"},
      {"ISO 8601 under any locale", "2026-12-21T15:34:12", {}, german, 0, "2026-12-21 15:34:12\n"},
      {"en-US under de_DE", "12/21/27", {}, german, 0, "2027-12-21\n"},
      {"en-US with AM/PM under fa_IR", "12/21/2026 3:34:12 PM", {}, {{"LC_ALL", "fa_IR.UTF-8"}}, 0,
       "2026-12-21 15:34:12\n"},
      {"what converts under the chosen locale is taken so", "06/01/30", {}, {}, 0, "2030-06-01\n"},
      {"no known form", "next Tuesday", {}, german, 4, "name the locale the gateway writes its dates in with --gateway-locale"},
      {"a locale the machine lacks", "12/21/27", {"--gateway-locale", "xx_NOWHERE.UTF-8"}, {}, 2,
       "gateway-locale \"xx_NOWHERE.UTF-8\": this machine has no such locale"},
  };
  // The dates of received messages are the gateway's too: the same text as a ReceiveDate.
  const auto receivedOn = [](const char* date) {
    // The array is built in two steps because nlohmann may take nested braces made of pairs for an
    // object instead of a list with one.
    json list = json::array();
    list.push_back({{"Id", 1}, {"ReceiveDate", date}});
    return list.dump();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same date goes through the three commands that read one, so that they cannot differ in
    // the forms they accept.
    for (const std::string command : {"expiry", "server-time", "inbox"}) {
      SCOPED_TRACE(command);
      const bool inbox = command == "inbox";
      // The inbox needs the date wrapped in a message; the other two take the bare text as the
      // whole answer.
      recorder.SetDefault(ScriptedAnswer::Reply(200, inbox ? receivedOn(row.answer) : row.answer));
      std::vector<std::string> arguments = row.options;
      arguments.push_back(command);
      // The range is needed to make the inbox command valid; the recorder gives its answer
      // whatever the range is.
      if (inbox) arguments.insert(arguments.end(), {"--since", "2015-09-09", "--until", "now"});
      const Finished finished = Zelsms(arguments, With(Account(recorder.BaseUrl()), row.environment));
      EXPECT_EQ(finished.status, row.status) << finished.err;
      if (row.status != 0) {
        EXPECT_NE(finished.err.find(row.out), std::string::npos) << finished.err;
      } else if (inbox) {
        // Cuts off the line feed and puts tabs on both sides, so "2027-12-21\n" becomes a whole
        // column of the table and a date with an unexpected time after it would not match.
        const std::string shown = "\t" + row.out.substr(0, row.out.size() - 1) + "\t";
        EXPECT_NE(finished.out.find(shown), std::string::npos) << finished.out;
      } else {
        EXPECT_EQ(finished.out, row.out);
      }
    }
  }
  // From the config file too.
  WriteConfig("gateway-locale = de_DE.UTF-8\n", fs::perms::owner_read | fs::perms::owner_write);
  // This text gives 1 June if the day is read first and 6 January if the month is, so the result
  // shows that the locale from the file was used.
  recorder.SetDefault(ScriptedAnswer::Reply(200, "01.06.2030"));
  EXPECT_EQ(Zelsms({"expiry"}, Account(recorder.BaseUrl())).out, "2030-06-01\n");

  // The sandbox, started in the C locale, against users in other locales.
  const std::string expected = json::parse(Zelsms({"expiry", "--json"}).out)["panelExpireDate"];
  for (const char* locale : {"de_DE.UTF-8", "fa_IR.UTF-8"}) {
    SCOPED_TRACE(locale);
    const Environment user = With(Account(sandbox.BaseUrl()), {{"LC_ALL", locale}});
    const Finished expiry = Zelsms({"expiry"}, user);
    EXPECT_EQ(expiry.status, 0) << expiry.err;
    EXPECT_EQ(expiry.out, expected.substr(0, 10) + "\n");
    const Finished time = Zelsms({"server-time"}, user);
    EXPECT_EQ(time.status, 0) << time.err;
    // The time of the answer is not known in advance, so its shape is matched, with the time of
    // day and the milliseconds both optional.
    EXPECT_TRUE(std::regex_match(time.out, std::regex(R"(\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d(\.\d{3})?)?\n)"))) << time.out;
  }
}

TEST_F(Cli, ADateAloneUntilMeansTheEndOfThatDay) {
  // The sandbox's message came at 10:15 that day. If the date after --until meant midnight at its
  // start, the range would be empty and the message missed.
  const Finished inbox = Zelsms({"inbox", "--since", "2015-09-09", "--until", "2015-09-09", "--json"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_EQ(json::parse(inbox.out).size(), 1u) << inbox.out;

  // What the commands make of this answer does not matter here: their results are dropped and just
  // the dates they sent are checked.
  recorder.SetDefault(ScriptedAnswer::Reply(200, "True"));
  for (const char* command : {"inbox", "inbox-reset"}) {
    SCOPED_TRACE(command);
    (void)Zelsms({command, "--since", "2015-09-09", "--until", "2015-09-09"}, Account(recorder.BaseUrl()));
    // The day runs from 00:00:00.000 to its last millisecond, 23:59:59.999, for both commands.
    EXPECT_NE(recorder.Requests().back().body.find(
                  "&startDate=2015-09-09T00%3A00%3A00.000Z&endDate=2015-09-09T23%3A59%3A59.999Z"),
              std::string::npos)
        << recorder.Requests().back().body;
  }
}

// A zone is converted to local time before the date is written for the gateway.
TEST_F(Cli, ADateWithAZoneIsSentAsTheLocalTimeOfThatMoment) {
  // In a POSIX TZ value the sign is reversed: CET-1 lies one hour east of UTC. It names no summer
  // time and needs no zone files, so the expected times hold on every machine.
  const Environment berlin = With(Account(recorder.BaseUrl()), {{"TZ", "CET-1"}});
  // 08:00+03:30 is 04:30 in UTC and so 05:30 local. The range crosses midnight on both sides:
  // 00:30+02:00 is 23:30 local on the day before, and 23:00-01:00 is 01:00 on the day after. The Z
  // at the end belongs to the gateway's form of a date and does not make the time UTC.
  const struct {
    std::vector<std::string> arguments;
    std::string sent;
  } rows[] = {
      {{"send", "--dry-run", "--sender", "1", "--to", "2", "--at", "2016-02-03T08:00Z", "x", "--json"},
       "sendOn=2016-02-03T09%3A00%3A00.000Z"},
      {{"send", "--dry-run", "--sender", "1", "--to", "2", "--at", "2016-02-03T08:00+03:30", "x", "--json"},
       "sendOn=2016-02-03T05%3A30%3A00.000Z"},
      {{"inbox", "--since", "2016-02-03T00:30+02:00", "--until", "2016-02-03 23:00-01:00"},
       "startDate=2016-02-02T23%3A30%3A00.000Z&endDate=2016-02-04T01%3A00%3A00.000Z"},
  };
  // An empty list is a valid inbox, so that row ends with 0 as well.
  recorder.SetDefault(ScriptedAnswer::Reply(200, "[]"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    const Finished finished = Zelsms(row.arguments, berlin);
    EXPECT_EQ(finished.status, 0) << finished.err;
    // The dry run never reaches the recorder, so its request is read from its own output; for the
    // inbox the last recorded request is used.
    const std::string sent = row.arguments.front() == "send" ? json::parse(finished.out)["parameters"].get<std::string>()
                                                              : recorder.Requests().back().body;
    EXPECT_NE(sent.find(row.sent), std::string::npos) << sent;
  }
}

// Texts from others reach the terminal as escapes, never as commands to it.
TEST_F(Cli, ControlCharactersFromOthersAreShownEscaped) {
  // Holds a sequence that sets a terminal's title, one that clears the screen, the C1 control
  // U+009B in UTF-8, which acts like ESC [, and DEL. The literal is split before 6n because a hex
  // escape would otherwise take the 6 as another digit.
  const std::string hostile = "\x1b]2;pwned\x07\x1b[2J\xc2\x9b" "6n\x7f";
  const std::string shown = "\\x1b]2;pwned\\x07\\x1b[2J\\u009b6n\\x7f";
  // nlohmann writes the control characters as \u escapes, which is how a gateway sends them.
  recorder.SetDefault(ScriptedAnswer::Reply(
      200, "[" + json({{"Message", hostile}, {"SenderNumber", 1}, {"ReceiveNumber", "2" + hostile}, {"Id", 3},
                       {"ReceiveDate", "2016-02-03T08:00:00"}, {"IsRelayed", false}}).dump() + "]"));
  // The message is from 08:00 on the day that is both start and end of the range.
  const Finished table = Zelsms({"inbox", "--since", "2016-02-03", "--until", "2016-02-03"}, Account(recorder.BaseUrl()));
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
  // Both the receiver and the message carry the controls, so escaping in just one of the columns
  // would fail here.
  EXPECT_NE(table.out.find("\t2" + shown + "\tno\t" + shown + "\n"), std::string::npos) << table.out;
  const Finished document =
      Zelsms({"inbox", "--since", "2016-02-03", "--until", "2016-02-03", "--json"}, Account(recorder.BaseUrl()));
  // Parsed again, the text equals the original: the escapes are JSON's own, so a script loses
  // nothing.
  EXPECT_EQ(json::parse(document.out)[0]["message"], hostile);
  // JSON itself escapes only the C0 controls; the C1 one is escaped as well.
  EXPECT_EQ(document.out.find('\x1b'), std::string::npos) << document.out;
  EXPECT_EQ(document.out.find("\xc2\x9b"), std::string::npos) << document.out;
  // Shows the form the C1 control takes, where the check above shows that its raw bytes are gone.
  EXPECT_NE(document.out.find("[2J\\u009b6n"), std::string::npos) << document.out;

  // Quoted in an error, too.
  recorder.SetDefault(ScriptedAnswer::Reply(200, hostile));
  const Finished credit = Zelsms({"credit"}, Account(recorder.BaseUrl()));
  EXPECT_EQ(credit.status, 4);
  // The error uses the same escapes as the table, and the whole line is compared.
  EXPECT_EQ(credit.err, "zelsms: '" + shown + "' is not a valid integer value\n");
}

TEST_F(Cli, OutputThatCannotBeWrittenFailsTheCommand) {
  // The commands write in different ways, as a plain value, a date, JSON, a local result and the
  // help, and a lost output has to be noticed for all of them.
  const struct {
    std::vector<std::string> arguments;
    int status;
  } rows[] = {
      {{"credit"}, 5},
      {{"server-time"}, 5},
      {{"inbox", "--since", "2015-09-09", "--until", "2015-09-10", "--json"}, 5},
      {{"count", "hello"}, 5},
      {{"--help"}, 5},
      {{"send", "--sender", "999", "--to", "09120000001", "x"}, 1},  // a failure of its own keeps its code
  };
  // A full disk, and a standard output the caller closed: neither may pass for delivered.
  for (const char* redirection : {">/dev/full", ">&-"}) {
    // Writes to /dev/full fail as on a full disk. As output is buffered, the failure may not show
    // before a flush, so the command has to check that too before it ends with 0.
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(redirection) + " " + row.arguments.front());
      // Standard error is left alone by both redirections, so the complaint about standard output
      // can still be read.
      const Finished full = Redirected(redirection, row.arguments, Account(sandbox.BaseUrl()));
      EXPECT_EQ(full.status, row.status) << full.err;
      // The reason is known when the last flush fails, not when an earlier one did (before a
      // message on standard error, which flushes standard output first).
      EXPECT_NE(full.err.find("zelsms: standard output could not be written"), std::string::npos) << full.err;
    }
  }
}

// Started with standard error closed, a batch must not take descriptor 2 for a file it
// opens (its list, its journal) and write its messages into that.
TEST_F(Cli, ClosedStandardDescriptorsAreNotTakenByFiles) {
  const std::string list = home + "/list.csv";
  std::ofstream(list) << "to,message\n09120000001,a\n09120000002,b\n";
  // A first run that reaches no gateway leaves a journal to resume, whose first page then
  // stays on disk as it is: what lands there is not written over by SQLite at the end.
  const Finished failed = Zelsms({"batch", list, "--sender", "10001234"}, Account(testing::ClosedPortUrl()));
  // No listener means nothing is sent, so both rows are still open when the next run takes up the
  // journal.
  EXPECT_EQ(failed.status, 3) << failed.err;
  // A newly opened file gets the lowest free descriptor. With 2 closed, the first file the program
  // opens would get it, and text meant for standard error would end up inside the list or the
  // journal.
  const Finished run = Redirected("2>&-", {"batch", list, "--sender", "10001234"}, Account(sandbox.BaseUrl()));
  EXPECT_EQ(run.status, 0);
  // Opening the journal again tests it: message text written over its first page would make it
  // unreadable as a database.
  const Finished report = Zelsms({"batch-report", list + ".journal", "--json"});
  EXPECT_EQ(report.status, 0) << report.err;
  // Both rows of the list, sent by the second run.
  EXPECT_EQ(json::parse(report.out)["sent"], 2) << report.out;

  // The report's output is checked like every command's.
  const Finished full = Redirected(">/dev/full", {"batch-report", list + ".journal", "--csv"}, Account(sandbox.BaseUrl()));
  // 5 is the code for output that could not be written, as in the test before this one.
  EXPECT_EQ(full.status, 5) << full.err;
}

// Aborts a program started in `home` with core files allowed, and says whether it left one.
bool LeavesACoreFile(const std::string& home, const std::vector<std::string>& arguments,
                     const Environment& environment, const std::function<void()>& whileRunning) {
  // Made before the fork and kept in variables, because the pointers collected for envp refer to
  // these strings.
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  // Its write end closes on exec: reading end of file means the program runs, its core
  // limit raised.
  int started[2];
  // A pipe or fork that fails counts as no core file. In the first call of the test below that
  // means skipping it.
  if (::pipe2(started, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Raises both the soft and the hard limit, which may be refused to an ordinary user; the child
    // then ends with 126 and no dump is reported.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    // Where the system's core pattern is a relative name, the file is written to the current
    // directory, so the child moves to the temporary home first.
    if (::chdir(home.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &unlimited) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execve finds the end of both lists by their null pointer.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(started[1]);
  // The parent has closed its own write end above; while that stayed open, the read would never
  // reach end of file. After it, nothing but a successful exec or the child's exit ends the loop.
  char byte = 0;
  while (::read(started[0], &byte, 1) > 0) {
  }
  ::close(started[0]);
  // The caller's moment to bring the program into the state in which it is to be aborted; the
  // signal follows as soon as this returns.
  whileRunning();
  ::kill(pid, SIGABRT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WCOREDUMP has a meaning only for a child ended by a signal, so that is asked first. The wait
  // status is used instead of looking for a file, since the system may be set to put core files
  // elsewhere.
  const bool dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& entry : fs::directory_iterator(home)) {
    // Tidies up a dump left in the home, so that it cannot be taken for one from a later call.
    if (entry.path().filename().string().rfind("core", 0) == 0) fs::remove(entry.path());
  }
  return dumped;
}

// A crash must leave no core file: it would hold the password.
TEST_F(Cli, ACrashLeavesNoCoreFile) {
  // Whether this machine writes core files at all, seen on a program that does not refuse them.
  if (!LeavesACoreFile(home, {"/bin/sleep", "30"}, {}, [] {})) GTEST_SKIP() << "this machine writes no core files";
  // No answer comes, so the program stays in the middle of its request and is still running when
  // the signal arrives.
  recorder.SetDefault(ScriptedAnswer::Raw("", ScriptedAnswer::Then::Stall));
  const bool dumped = LeavesACoreFile(home, {ZELSMS_CLI_PATH, "credit"}, Account(recorder.BaseUrl()), [&] {
    EXPECT_TRUE(recorder.WaitForRequests(1, std::chrono::seconds(10)));  // the password is in its memory now
  });
  // The same helper has just reported a dump for another program on this machine, so a false here
  // comes from zelsms and not from the machine's settings.
  EXPECT_FALSE(dumped);
}

TEST_F(Cli, OptionValuesAreRefusedInWords) {
  const std::string timeout = "zelsms: --timeout: a number of seconds above 0 and at most 86400\n";
  // Values at and beyond the edges. For --timeout, nan needs care, as each ordering comparison
  // with it is false and a plain range test could let it through; 86400.5 lies just above the
  // limit and 2s has a number with something after it. For --type, 2147483648 is one more than a
  // 32-bit signed integer holds.
  const struct {
    std::vector<std::string> arguments;
    std::string err;  // the first line
  } rows[] = {
      {{"credit", "--timeout", "0"}, timeout},
      {{"credit", "--timeout", "-1"}, timeout},
      {{"credit", "--timeout", "nan"}, timeout},
      {{"credit", "--timeout", "inf"}, timeout},
      {{"credit", "--timeout", "1e16"}, timeout},
      {{"credit", "--timeout", "86400.5"}, timeout},
      {{"credit", "--timeout", "2s"}, timeout},
      {{"--method", "put", "credit"}, "zelsms: --method: get or post\n"},
      {{"send", "--type", "x", "--sender", "1", "--to", "2", "m"}, "zelsms: --type: a whole number (the gateway's send type)\n"},
      {{"send", "--type", "2147483648", "--sender", "1", "--to", "2", "m"},
       "zelsms: --type: a whole number (the gateway's send type)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.back());
    const Finished finished = Zelsms(row.arguments);
    EXPECT_EQ(finished.status, 2);
    // The + 1 keeps the line feed in the comparison. If there is none, npos + 1 wraps to 0, the
    // text compared is empty and the check fails.
    EXPECT_EQ(finished.err.substr(0, finished.err.find('\n') + 1), row.err);
  }
  // The upper limit itself is accepted, and so is a fraction of a second, which shows that the
  // refusals above do not go too far.
  EXPECT_EQ(Zelsms({"credit", "--timeout", "86400"}).status, 0);
  EXPECT_EQ(Zelsms({"credit", "--timeout", "0.5"}).status, 0);
}

}  // namespace
}  // namespace zelsms
