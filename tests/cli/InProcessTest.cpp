// The command line in the test's own process: the CSV reader's shapes and bad files against
// ReadBatchFile, and exit codes, --json summaries and refused options against the program's
// entry point, with its streams in strings. What needs a process of its own (signals, a
// terminal, closed descriptors, a kill) stays in the suites that start one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zelsms/batch/BatchFile.h>
#include <zelsms/batch/Errors.h>

#include "Failure.h"
#include "Program.h"
#include "RecordingServer.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The variables a run sees, and no others: nothing of the developer's shell reaches it.
using Variables = std::map<std::string, std::string>;

// The map is taken by value and moved into the closure, so the lookup owns its variables and stays
// valid after the caller's map is gone. A name that is not in the map gives nullopt; there is no
// fall back to the process's own environment.
cli::EnvironmentLookup Only(Variables variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// What one run left behind. The code is -1 until a run assigns it, so a Ran that was never filled
// in cannot pass for a success, which is 0.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so each test has a directory of its own. It
// serves both as HOME and as the place for the batch files; a journal is written beside its batch
// file, so it goes away with the directory too.
class InProcess : public ::testing::Test {
 protected:
  InProcess() {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char dir[] = "/tmp/zelsms-inprocess-test-XXXXXX";
    home = ::mkdtemp(dir);
  }
  ~InProcess() override { fs::remove_all(home); }
  // Binary mode keeps the bytes as the test spells them, which the cases with CRLF, a byte-order
  // mark or invalid UTF-8 depend on. The stream is a temporary, flushed and closed at the end of
  // its statement, so the file is complete when the path is returned. Writing to the same name
  // again replaces the earlier text, and the loops below rely on that.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = home + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The program as a script would run it, with no account and no config file of the
  // developer's, and a gateway address no request may reach (none is made by these cases).
  Ran Zelsms(const std::vector<std::string>& arguments, const std::string& input = {}) const {
    return ZelsmsWith({{"HOME", home}, {"ZELSMS_GATEWAY_URL", "http://127.0.0.1:9/"}}, arguments, input);
  }
  // The same with `variables` as the whole environment.
  static Ran ZelsmsWith(const Variables& variables, const std::vector<std::string>& arguments,
                        const std::string& input = {}) {
    // The streams belong to this one call and the method uses nothing of the fixture, so several
    // threads can be in here at once, each with its own input and output. The strings are read out
    // only after RunProgram has returned.
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    Ran ran;
    ran.code = cli::RunProgram(arguments, cli::Console{in, out, err, Only(variables)});
    ran.out = out.str();
    ran.err = err.str();
    return ran;
  }
  std::string home;
};

// What ReadBatchFile made of a file: the good rows' messages, the bad rows as "line: reason".
struct Read {
  // In the order the reader handed the rows over.
  std::vector<std::string> messages;
  // The line number is kept in the text, so that one comparison checks both the place and the
  // reason.
  std::vector<std::string> bad;
  batch::FileSummary summary;
};

// Collects through the two callbacks, one for good rows and one for bad ones. An exception from
// ReadBatchFile is not caught here: it passes to the caller, and
// AFileThatCannotBeReadAsABatchIsRefusedWhole depends on that.
Read ReadFile(const std::string& path) {
  Read read;
  read.summary = batch::ReadBatchFile(
      path, "10001234", [&](batch::Row&& row) { read.messages.push_back(row.message); },
      [&](const batch::BadRow& bad) { read.bad.push_back(std::to_string(bad.line) + ": " + bad.reason); });
  return read;
}

// Every file here must be read without a single bad row. The messages are compared after
// unquoting, so a doubled quote comes out as one, and a line break inside quotes stays as it was
// written, LF or CRLF.
TEST_F(InProcess, TheReaderTakesEveryShapeOfCsv) {
  const struct {
    const char* name;
    std::string csv;
    std::vector<std::string> messages;
  } files[] = {
      {"quotes", "to,message\n09120000001,\"a, b\"\n09120000002,\"say \"\"hi\"\"\"\n", {"a, b", "say \"hi\""}},
      {"line breaks", "to,message\n09120000001,\"one\ntwo\"\n09120000002,\"three\r\nfour\"\n",
       {"one\ntwo", "three\r\nfour"}},
      {"persian", "to,message\n09120000001,سلام دنیا\n", {"سلام دنیا"}},
      {"spreadsheet: BOM, CRLF, columns in any order, one unknown",
       "\xEF\xBB\xBFmessage,name,to\r\nhello,Ali,09120000001\r\n", {"hello"}},
      {"a quoted header after a BOM", "\xEF\xBB\xBF\"to\",\"message\"\n09120000001,hi\n", {"hi"}},
      {"no line break at the end", "to,message\n09120000001,last", {"last"}},
      {"header only", "to,message\n", {}},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const Read read = ReadFile(Write("list.csv", file.csv));
    // Comparing the vectors checks the number and the order of the rows as well as their texts.
    EXPECT_EQ(read.messages, file.messages);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(read.bad.empty()) << read.bad.front();
    // Rows are records, not lines, and the header is not one of them: the "line breaks" file has
    // five lines but two rows, and "header only" has none.
    EXPECT_EQ(read.summary.rows, file.messages.size());
    // A SHA-256 digest is 32 bytes, so 64 characters in hexadecimal.
    EXPECT_EQ(read.summary.sha256.size(), 64u);
  }
}

TEST_F(InProcess, TheReaderNamesEachBadRowByItsLine) {
  const struct {
    const char* name;
    std::string csv;
    std::string bad;
  } files[] = {
      {"bad date, after a record over two lines", "to,message,at\n09120000001,\"two\nlines\",\n09120000002,x,2026-13-01\n",
       "4: the at \"2026-13-01\" is not a date"},
      {"no to", "to,message\n09120000001,a\n,b\n", "3: no to"},
      {"invalid UTF-8", "to,message\n09120000001,caf\xE9\n", "2: the message is not UTF-8"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const Read read = ReadFile(Write("bad.csv", file.csv));
    // An assertion that ends the test, because the next check takes front().
    ASSERT_EQ(read.bad.size(), 1u);
    EXPECT_NE(read.bad.front().find(file.bad), std::string::npos) << read.bad.front();
    EXPECT_EQ(read.summary.bad, 1u);
  }
}

// These faults concern the file and not one row of it, so they come as an InputError that ends the
// read, not through the bad-row callback.
TEST_F(InProcess, AFileThatCannotBeReadAsABatchIsRefusedWhole) {
  const struct {
    const char* name;
    std::optional<std::string> csv;  // none: no such file
    std::string error;
    // Whether the error must be the more specific NotCsvError. Only the unclosed quote is one; the
    // other cases check that a plain InputError is not mistaken for it.
    bool notCsv;
  } files[] = {
      {"no such file", std::nullopt, "cannot read the batch file", false},
      {"empty", "", "is empty", false},
      {"no message column", "to,text\n09120000001,hi\n", "has no column message", false},
      {"a column twice", "to,message,to\n09120000001,hi,x\n", "names the column to twice", false},
      {"a quote not closed", "to,message\n09120000001,\"open\n", "line 2: not CSV", true},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    // This name is never written, so the case without a text really has no file.
    const std::string path = file.csv ? Write("bad.csv", *file.csv) : home + "/missing.csv";
    try {
      (void)ReadFile(path);
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "read";
    } catch (const batch::InputError& error) {
      EXPECT_NE(std::string(error.what()).find(file.error), std::string::npos) << error.what();
      // The error is caught by reference to its base class, so its real type is kept and the cast
      // can tell the two apart.
      EXPECT_EQ(dynamic_cast<const batch::NotCsvError*>(&error) != nullptr, file.notCsv);
    }
    // For the missing file there is nothing to remove, which fs::remove reports by returning
    // false, not as an error.
    fs::remove(path);
  }
}

// Each case ends before a message could be sent: the arguments are refused, the file is refused,
// or it is a dry run. The out and err of a case are parts to look for, not the whole text.
TEST_F(InProcess, ExitCodesAndMessagesOfRunsThatEndBeforeSending) {
  const std::string list = Write("list.csv", "to,message\n09120000001,hi\n");
  const std::string notCsv = Write("open.csv", "to,message\n09120000001,\"open\n");
  const std::string badRow = Write("bad-row.csv", "to,message\n09120000001,a\n,b\n");
  const std::string twice = Write("twice.csv", "to,message,id\n09120000001,a,x\n09120000002,b,x\n");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {"version", {"--version"}, cli::kSucceeded, "zelsms " ZELSMS_TEST_VERSION, ""},
      {"a command's version", {"credit", "--version"}, cli::kSucceeded, "zelsms " ZELSMS_TEST_VERSION, ""},
      {"help lists the exit codes", {"--help"}, cli::kSucceeded, "Exit codes:", ""},
      {"no command", {}, cli::kUsage, "", "Run zelsms --help for more information."},
      {"unknown command", {"bogus"}, cli::kUsage, "", "unknown command \"bogus\""},
      {"a password as an option", {"credit", "--password", "S3cret"}, cli::kUsage, "", "no option takes the password"},
      {"a password as --pass=", {"--pass=S3cret", "credit"}, cli::kUsage, "", "The arguments are not shown here"},
      {"a method of neither kind", {"--method", "put", "credit"}, cli::kUsage, "", "get or post"},
      {"a timeout of 0", {"--timeout", "0", "credit"}, cli::kUsage, "", "above 0"},
      {"a bad row without --skip-bad", {"batch", badRow, "--sender", "10001234", "--dry-run"}, cli::kUsage, "",
       "1 bad row in " + badRow + "; nothing was sent (--skip-bad sends the good ones)"},
      {"an id twice", {"batch", twice, "--sender", "10001234", "--dry-run"}, cli::kUsage, "",
       "line 3: the id \"x\" is on an earlier row too"},
      {"not CSV", {"batch", notCsv, "--sender", "10001234", "--dry-run"}, cli::kUsage, "",
       "line 2: not CSV (a quoted field is not closed); nothing was sent\n"},
      {"not CSV with --skip-bad", {"batch", notCsv, "--sender", "10001234", "--dry-run", "--skip-bad"}, cli::kUsage,
       "", "; --skip-bad skips bad rows, not a file that is not CSV; nothing was sent"},
      {"a dry run", {"batch", list, "--sender", "10001234", "--dry-run"}, cli::kSucceeded, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = Zelsms(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    // Nothing but the data goes to standard output, and no run shows the password.
    if (c.code != cli::kSucceeded) {
      // A script that reads standard output must not find half a result there when the run was
      // refused.
      EXPECT_EQ(ran.out, "");
    }
    // Looking at standard error is enough: the cases that pass S3cret as an argument end in
    // kUsage, and their standard output was just found empty.
    EXPECT_EQ(ran.err.find("S3cret"), std::string::npos) << ran.err;
  }
  // A batch keeps its journal at the file's own path with .journal added. The last case ran this
  // list dry, so none may be there.
  EXPECT_FALSE(fs::exists(list + ".journal"));
}

// The sums: "hi" to one number is 1 part. The long message has 71 characters, one more than the 70
// that fit a single UCS-2 SMS, so it takes 2 segments; sent to two numbers that is 4 parts, and 5
// in all. The two numbers share one quoted field, so rows is 2 and not 3.
TEST_F(InProcess, ADryRunsJsonSummaryCountsPartsAndCredit) {
  const std::string long70 = std::string(70, 'x') + "س";  // UCS-2, 71 characters: two parts
  const std::string path = Write("list.csv", "to,message\n09120000001,hi\n\"09120000002,09120000003\"," + long70 + "\n");
  const Ran ran = Zelsms({"batch", path, "--sender", "10001234", "--dry-run", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Both sides are parsed, so the order of the keys and the blanks do not matter. The long message
  // can be put into the expected JSON as it is, because it holds nothing that needs escaping.
  EXPECT_EQ(json::parse(ran.out), json::parse(R"({"dryRun":true,"rows":2,"bad":0,"parts":5,"credit":5,
      "costliest":{"line":3,"parts":4,"segments":2,"encoding":"UCS-2"},"excluded":0,"dropped":0,"repeated":0,
      "notDigitsOnly":{"recipients":0,"line":0},
      "first":[{"line":2,"to":"09120000001","parts":1,"message":"hi"},
               {"line":3,"to":"09120000002,09120000003","parts":4,"message":")" + long70 + R"("}]})"));
  EXPECT_FALSE(fs::exists(path + ".journal"));
}

// The same word is given once as an argument and once on standard input, which the "-" selects.
// The figures are not checked here, only that there is text, and well-formed JSON with --json.
TEST_F(InProcess, TheCountCommandsJsonAndText) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
  } cases[] = {
      {"an argument", {"count", "hello"}, ""},
      {"standard input", {"count", "-"}, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran text = Zelsms(c.arguments, c.input);
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_FALSE(text.out.empty());
    std::vector<std::string> withJson = c.arguments;
    withJson.push_back("--json");
    const Ran asJson = Zelsms(withJson, c.input);
    EXPECT_EQ(asJson.code, 0) << asJson.err;
    // accept() only tells whether the text parses; unlike parse() it does not throw, so a bad
    // answer is shown with its case.
    EXPECT_TRUE(json::accept(asJson.out)) << asJson.out;
  }
}

// Each run reads its own console's environment, not the process's: two at once, each with
// its own gateway and account, each sees its own and asks only its own.
TEST_F(InProcess, RunsAtOnceEachSeeTheirOwnEnvironment) {
  // The names and the credits differ, so an answer or a request that went to the wrong run would
  // show.
  const struct {
    const char* user;
    const char* credit;
  } accounts[] = {{"first-account", "1500"}, {"second-account", "2700"}};
  testing::RecordingServer gateways[2];
  Ran ran[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    gateways[i].SetDefault(testing::ScriptedAnswer::Reply(200, accounts[i].credit));
    const Variables variables{{"HOME", home},
                              {"ZELSMS_GATEWAY_URL", gateways[i].BaseUrl()},
                              {"ZELSMS_USERNAME", accounts[i].user},
                              {"ZELSMS_PASSWORD", "S3cret"}};
    // The index and the variables are captured by copy, since both change or end with the loop's
    // round while the thread is still running. The results are captured by reference, and each
    // thread writes only its own element, so no lock is needed.
    runs[i] = std::thread([&ran, i, variables] { ran[i] = ZelsmsWith(variables, {"credit", "--json"}); });
  }
  // Both threads must have ended before the results and the recorded requests are read.
  for (std::thread& run : runs) run.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(accounts[i].user);
    EXPECT_EQ(ran[i].code, cli::kSucceeded) << ran[i].err;
    EXPECT_EQ(json::parse(ran[i].out), json::parse(std::string(R"({"credit":)") + accounts[i].credit + "}"));
    const auto requests = gateways[i].Requests();
    // Exactly one request each, and an assertion, because front() follows.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests.front().raw.find(accounts[i].user), std::string::npos) << requests.front().raw;
    // 1 - i is the other account: 1 for 0, and 0 for 1.
    EXPECT_EQ(requests.front().raw.find(accounts[1 - i].user), std::string::npos) << requests.front().raw;
  }
}

// batch-report of the journals an earlier version left (copied, so that the checked-in files
// stay as they are): its --json summary and its lines of text.
TEST_F(InProcess, TheReportOfAJournalInJsonAndText) {
  const struct {
    const char* journal;
    // The delivery figures cover the sent rows only. In the killed journal 2 sent, 1 unknown and 1
    // pending make the total of 4, but delivery adds up to 2.
    const char* json;
  } journals[] = {
      {"finished-v0.journal",
       R"({"total":4,"sent":4,"refused":0,"failed":0,"unknown":0,"pending":0,"deferred":0,"excluded":0,"parts":5,
           "delivery":{"delivered":0,"failed":0,"pending":4,"expired":0},"failedBy":{}})"},
      {"killed-v0.journal",
       R"({"total":4,"sent":2,"refused":0,"failed":0,"unknown":1,"pending":1,"deferred":0,"excluded":0,"parts":2,
           "delivery":{"delivered":0,"failed":0,"pending":2,"expired":0},"failedBy":{}})"},
      {"stopped-v0.journal",
       R"({"total":6,"sent":3,"refused":0,"failed":0,"unknown":0,"pending":3,"deferred":0,"excluded":0,"parts":3,
           "delivery":{"delivered":0,"failed":0,"pending":3,"expired":0},"failedBy":{}})"},
  };
  for (const auto& j : journals) {
    SCOPED_TRACE(j.journal);
    const std::string journal = home + "/" + j.journal;
    // copy_file refuses to overwrite, which is no trouble here: the directory is new and the three
    // names differ.
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + j.journal, journal);
    const Ran ran = Zelsms({"batch-report", journal, "--json"});
    EXPECT_EQ(ran.code, cli::kSucceeded) << ran.err;
    EXPECT_EQ(json::parse(ran.out), json::parse(j.json)) << ran.out;
  }
  // Reads the copy that the loop above left in the test's directory.
  const Ran text = Zelsms({"batch-report", home + "/finished-v0.journal"});
  EXPECT_EQ(text.code, cli::kSucceeded) << text.err;
  // The whole text is compared, so the layout is fixed too: each label is padded so that the
  // figures start in the same column.
  EXPECT_EQ(text.out,
            "total    4\nsent     4\nrefused  0\nfailed   0\nunknown  0\npending  0\ndeferred 0\nexcluded 0\n"
            "parts    5\ndelivery delivered 0, failed 0, pending 4, expired 0\n");

  // A journal that is not there is a usage error, and even with --json nothing is written to
  // standard output.
  const Ran missing = Zelsms({"batch-report", home + "/none.journal", "--json"});
  EXPECT_EQ(missing.code, cli::kUsage);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

// The gateway's refusal of the account, however a server frames its text (blanks and line
// ends around it, a byte-order mark, JSON's quotes, another case), is that refusal to every
// command: a batch stops at it with every row pending for a run with the right password,
// and a query says it as the account's refusal.
TEST_F(InProcess, TheAccountsRefusalIsKnownHoweverItIsFramed) {
  const std::string says = "zelsms: Invalid username or password: the gateway refused the user name or password";
  // The gateway's answer to a send it accepts, used for the second run of the batch.
  const char* accepted = R"({"Status":1,"Id":"1","WarningMessage":"","ZelIds":[700000001]})";
  const struct {
    const char* name;
    const char* answer;
  } framings[] = {{"as it is", "Invalid username or password"},
                  {"padded", "  Invalid username or password\r\n"},
                  {"in lower case", "invalid username or password"},
                  {"in capitals", "INVALID USERNAME OR PASSWORD"},
                  {"as a JSON string", "\"Invalid username or password\"\n"},
                  {"after a byte-order mark", "\xEF\xBB\xBFInvalid username or password"}};
  // Numbers the list files, so that each framing starts a batch of its own and does not go on from
  // the journal of the one before.
  int n = 0;
  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    testing::RecordingServer gateway;
    gateway.SetDefault(testing::ScriptedAnswer::Reply(200, f.answer));
    const Variables variables{{"HOME", home},
                              {"ZELSMS_GATEWAY_URL", gateway.BaseUrl()},
                              {"ZELSMS_USERNAME", "demo"},
                              {"ZELSMS_PASSWORD", "S3cret"}};
    for (const char* query : {"credit", "expiry"}) {
      SCOPED_TRACE(query);
      const Ran ran = ZelsmsWith(variables, {query});
      EXPECT_EQ(ran.code, cli::kUnreadable) << ran.err;
      // rfind with position 0 can match only at the start, so this checks that the error text
      // begins with the message.
      EXPECT_EQ(ran.err.rfind(says, 0), 0u) << ran.err;
    }
    const std::string list = Write("refused" + std::to_string(++n) + ".csv",
                                   "to,message\n09120000001,one\n09120000002,two\n09120000003,three\n");
    // The two queries above have already been recorded, so the batch's requests are counted from
    // here.
    const std::size_t before = gateway.Requests().size();
    // With a single worker no other row can be on its way when the refusal arrives, which makes
    // the count of one request below exact.
    const Ran first = ZelsmsWith(variables, {"batch", list, "--sender", "10001234", "--parallel", "1", "--json"});
    EXPECT_EQ(first.code, cli::kUnreadable) << first.err;
    EXPECT_NE(first.err.find(says), std::string::npos) << first.err;
    const json summary = json::parse(first.out);
    // The row that met the refusal counts as pending like the two never tried, not as unknown: the
    // gateway clearly did not take it.
    EXPECT_EQ(summary["pending"], 3) << first.out;
    EXPECT_EQ(summary["unknown"], 0) << first.out;
    EXPECT_EQ(gateway.Requests().size(), before + 1);  // no row started after the refusal

    // The same server now accepts, as it would once the password is right.
    gateway.SetDefault(testing::ScriptedAnswer::Reply(200, accepted));
    // Run on the same list without --sender: the batch goes on from the journal of the first run.
    const Ran next = ZelsmsWith(variables, {"batch", list, "--json"});
    EXPECT_EQ(next.code, cli::kSucceeded) << next.err;
    EXPECT_EQ(json::parse(next.out)["sent"], 3) << next.out;
    // One request refused in the first run and one for each of the three rows now.
    EXPECT_EQ(gateway.Requests().size(), before + 4);
  }
}

// A pause the gateway asks for is told on the run's own standard error, as every other
// line of the run is.
TEST_F(InProcess, APauseIsToldOnTheRunsStandardError) {
  const char* accepted = R"({"Status":1,"Id":"1","WarningMessage":"","ZelIds":[700000001]})";
  testing::RecordingServer gateway;
  // Only the first request gets the 429; later ones get the default answer. The header is given as
  // raw text, so it brings its own line end.
  gateway.Enqueue(testing::ScriptedAnswer::Reply(429, "Too many requests", "Retry-After: 1\r\n"));
  gateway.SetDefault(testing::ScriptedAnswer::Reply(200, accepted));
  const std::string list = Write("paused.csv", "to,message\n09120000001,one\n");
  const Ran ran = ZelsmsWith({{"HOME", home},
                              {"ZELSMS_GATEWAY_URL", gateway.BaseUrl()},
                              {"ZELSMS_USERNAME", "demo"},
                              {"ZELSMS_PASSWORD", "S3cret"}},
                             {"batch", list, "--sender", "10001234", "--parallel", "1"});
  // The file has one row, so success means that the row answered with 429 was sent again after the
  // pause and not given up. The wait is real, and the test takes that second.
  EXPECT_EQ(ran.code, cli::kSucceeded) << ran.err;
  EXPECT_NE(ran.err.find("zelsms: the gateway asked to wait 1s (HTTP 429, Retry-After): every worker pauses for 1s\n"),
            std::string::npos)
      << ran.err;
}

}  // namespace
}  // namespace zelsms
