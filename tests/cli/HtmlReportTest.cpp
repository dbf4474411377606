// zelsms batch-report --html: a campaign sent to the sandbox, with every delivery state, a
// refused row and an excluded one, written as one page; its figures read back against --json;
// texts from a hostile file and a hostile gateway shown as text; the table of rows to check
// bounded; the page the same under every locale; and the page opened in headless Chromium.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "RecordingServer.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::Finished;

constexpr const char* kPassword = "S3cret-for-report-tests";

// What a hostile file holds, and how each text must come out in the page.
constexpr const char* kHostileMessage = "Hi <script>alert(1)</script> & \"you\"";
constexpr const char* kHostileMessageEscaped = "Hi &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;you&quot;";
// As the browser's DOM writes that text node back: quotes need no escaping there.
constexpr const char* kHostileMessageInDom = "Hi &lt;script&gt;alert(1)&lt;/script&gt; &amp; \"you\"";
constexpr const char* kHostileRefused = "<img src=x onerror=alert(2)>";
constexpr const char* kHostileRefusedEscaped = "&lt;img src=x onerror=alert(2)&gt;";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every data-NAME="DIGITS" of a page.
std::map<std::string, std::uint64_t> Figures(const std::string& page) {
  static const std::regex attribute(R"re(data-([a-z-]+)="(\d+)")re");
  std::map<std::string, std::uint64_t> figures;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attribute); it != std::sregex_iterator(); ++it) {
    figures[(*it)[1]] = std::stoull((*it)[2]);
  }
  return figures;
}

// --json's figures under the names the page's attributes give them.
std::map<std::string, std::uint64_t> JsonFigures(const json& summary) {
  std::map<std::string, std::uint64_t> figures;
  for (const auto& [key, value] : summary.items()) {
    if (value.is_number()) figures[key] = value.get<std::uint64_t>();
  }
  for (const auto& [key, value] : summary["delivery"].items()) figures["delivery-" + key] = value.get<std::uint64_t>();
  return figures;
}

std::string CsvQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HtmlReport : public testing::CliFixture {
 protected:
  HtmlReport() : CliFixture("report", kPassword) {}

  Finished Zelsms(const std::vector<std::string>& arguments, const Environment& extra = {}) const {
    Environment environment = Account(sandbox.BaseUrl());
    environment.insert(environment.end(), extra.begin(), extra.end());
    return testing::RunProgram(ZELSMS_CLI_PATH, arguments, environment, {}, std::chrono::seconds(120));
  }

  // A campaign with every delivery state, a refused row (a number with a space) and an
  // excluded one; its file is hostile. Sent at 1.5 rows a second, so that when it is tracked
  // once at the end, the first row (which stays queued) is given up on, and the last (whose
  // operator's report is still to come) is not yet: expired, and pending.
  std::string Campaign() {
    const std::string file = Write("reminders <b>.csv", std::string("to,message\n") +
                                                           "09900000002,Stays queued\n"
                                                           "09900000003,Your appointment is at 10:30\n"
                                                           "09121234567,Your appointment is at 11:00\n"
                                                           "09900000021," + CsvQuoted(kHostileMessage) + "\n"
                                                           "09900000010,Reminder: blacklisted\n"
                                                           "0912 345," + kHostileRefused + "\n"
                                                           "09127777777,excluded one\n"
                                                           "09900000018,Its report is still to come\n");
    const std::string exclude = Write("exclude.txt", "09127777777\n");
    const Finished sent =
        Zelsms({"batch", file, "--sender", "10001234", "--exclude", exclude, "--rate", "1.5", "--parallel", "1"});
    EXPECT_EQ(sent.status, 1) << sent.err;  // the refused row
    const Finished tracked = Zelsms({"batch-track", file + ".journal", "--give-up-after", "3"});
    EXPECT_EQ(tracked.status, 0) << tracked.err;
    return file + ".journal";
  }

  json Summary(const std::string& journal) const {
    const Finished run = Zelsms({"--json", "batch-report", journal});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  }

  testing::SandboxProcess sandbox{{"--keep-alive", "--deliver-after", "0.3"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
};

TEST_F(HtmlReport, ShowsEverySectionWithTheFiguresOfJson) {
  const std::string journal = Campaign();
  const std::string page = home + "/report.html";
  const Finished run = Zelsms({"batch-report", journal, "--html", page});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string html = ReadAll(page);
  for (const char* section : {"id=\"campaign\"", "id=\"numbers\"", "id=\"funnel\"", "id=\"over-time\"",
                              "id=\"to-delivered\"", "id=\"reasons\"", "id=\"to-check\""}) {
    EXPECT_EQ(Count(html, section), 1u) << section;
  }
  const json summary = Summary(journal);
  EXPECT_EQ(summary["delivery"], json::parse(R"({"delivered":2,"failed":2,"pending":1,"expired":1})")) << summary;
  const std::map<std::string, std::uint64_t> figures = Figures(html);
  for (const auto& [key, value] : JsonFigures(summary)) {
    SCOPED_TRACE(key);
    ASSERT_EQ(figures.count(key), 1u);
    EXPECT_EQ(figures.at(key), value);
  }
  // Refused and two ways of failing on the way, in the gateway's words; the rows to check.
  EXPECT_NE(html.find("<strong>ReceptionNumberIsIncorrect</strong>: "), std::string::npos);
  EXPECT_NE(html.find("<strong>NotDeliveredUnknownNumber</strong>: "), std::string::npos);
  EXPECT_NE(html.find("<strong>NotDeliverdBlackList</strong>: "), std::string::npos);
  EXPECT_EQ(figures.at("to-check"), 3u);
  EXPECT_NE(html.find("--csv --to-check"), std::string::npos);
  EXPECT_NE(html.find("data-live=\"false\""), std::string::npos);
  EXPECT_NE(html.find("<svg "), std::string::npos);
  EXPECT_NE(html.find("data-median-seconds=\""), std::string::npos);
  // Nothing from elsewhere: no script, no link, no address but the SVG namespace.
  EXPECT_EQ(Count(html, "<script"), 0u);
  EXPECT_EQ(Count(html, "<link"), 0u);
  EXPECT_EQ(Count(html, "http"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\"") + Count(html, "http-equiv"));
}

TEST_F(HtmlReport, TextsOfAHostileFileAndGatewayAreShownAsText) {
  const std::string journal = Campaign();
  // A gateway that answers a send with markup: the row is unknown, and its reason quotes it.
  testing::RecordingServer gateway;
  gateway.SetDefault(testing::ScriptedAnswer::Reply(200, "<script>alert('gateway')</script>"));
  const std::string file = Write("hostile.csv", "to,message,id\n09121111111,hello,\"<b>id</b>\"\n");
  const Finished sent = testing::RunProgram(ZELSMS_CLI_PATH, {"batch", file, "--sender", "10001234"},
                                            Account(gateway.BaseUrl()), {}, std::chrono::seconds(60));
  EXPECT_EQ(sent.status, 3) << sent.err;
  for (const std::string& each : {journal, file + ".journal"}) {
    const Finished run = Zelsms({"batch-report", each, "--html", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Count(run.out, "<script"), 0u) << each;
    EXPECT_EQ(Count(run.out, "<img"), 0u) << each;
    EXPECT_EQ(Count(run.out, "<b>"), 0u) << each;
  }
  const std::string campaign = Zelsms({"batch-report", journal, "--html", "-"}).out;
  EXPECT_NE(campaign.find(kHostileMessageEscaped), std::string::npos);
  EXPECT_NE(campaign.find(kHostileRefusedEscaped), std::string::npos);
  EXPECT_NE(campaign.find("reminders &lt;b&gt;.csv"), std::string::npos);
  const std::string unknown = Zelsms({"batch-report", file + ".journal", "--html", "-"}).out;
  EXPECT_NE(unknown.find("&lt;script&gt;alert(&#39;gateway&#39;)&lt;/script&gt;"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("&lt;b&gt;id&lt;/b&gt;"), std::string::npos);
}

TEST_F(HtmlReport, ThePageIsTheSameUnderEveryLocale) {
  const std::string journal = Campaign();
  const Finished plain = Zelsms({"batch-report", journal, "--html", "-"}, {{"LC_ALL", "C"}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::size_t tried = 0;
  for (const char* locale : {"de_DE.UTF-8", "fa_IR.UTF-8", "en_US.UTF-8"}) {
    SCOPED_TRACE(locale);
    const Finished run = Zelsms({"batch-report", journal, "--html", "-"}, {{"LC_ALL", locale}, {"LANG", locale}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, plain.out);
    tried += std::setlocale(LC_ALL, locale) != nullptr;
  }
  std::setlocale(LC_ALL, "C");
  if (tried == 0) GTEST_SKIP() << "none of de_DE, fa_IR, en_US (UTF-8) is installed (./setup.sh makes them)";
  // Every date is ISO 8601.
  static const std::regex created(R"(<dt>Created</dt><dd>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}</dd>)");
  EXPECT_TRUE(std::regex_search(plain.out, created));
}

TEST_F(HtmlReport, TheTableOfRowsToCheckIsBounded) {
  std::string csv = "to,message\n";
  constexpr std::size_t kRows = 1234;
  for (std::size_t k = 0; k < kRows; ++k) csv += "0912 " + std::to_string(100000 + k) + ",refused for its space\n";
  const std::string file = Write("many.csv", csv);
  const Finished sent = Zelsms({"batch", file, "--sender", "10001234", "--parallel", "8"});
  ASSERT_EQ(sent.status, 1) << sent.err;
  const Finished run = Zelsms({"batch-report", file + ".journal", "--html", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t table = run.out.find("id=\"to-check\"");
  ASSERT_NE(table, std::string::npos);
  EXPECT_EQ(Count(run.out.substr(table), "<tr><td class=\"n\">"), 1000u);
  EXPECT_EQ(Figures(run.out).at("to-check"), kRows);
  EXPECT_EQ(Figures(run.out).at("not-shown"), kRows - 1000);
  // All of them from the command the page gives.
  const Finished all = Zelsms({"batch-report", file + ".journal", "--csv", "--to-check"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Count(all.out, "\n"), kRows + 1);
}

TEST_F(HtmlReport, AJournalOfTheFirstReleaseIsReportedAsItIs) {
  for (const char* name : {"finished", "killed", "stopped"}) {
    SCOPED_TRACE(name);
    const std::string journal = home + "/" + name + ".csv.journal";
    fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + "-v0.journal", journal);
    const Finished run = Zelsms({"batch-report", journal, "--html", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::uint64_t> figures = Figures(run.out);
    for (const auto& [key, value] : JsonFigures(Summary(journal))) {
      SCOPED_TRACE(key);
      ASSERT_EQ(figures.count(key), 1u);
      EXPECT_EQ(figures.at(key), value);
    }
    EXPECT_NE(run.out.find("</html>"), std::string::npos);
    // Read, never brought up.
    EXPECT_EQ(ReadAll(journal), ReadAll(std::string(ZELSMS_JOURNALS_DIR) + "/" + name + "-v0.journal"));
  }
}

TEST_F(HtmlReport, MarksTheGatewaysTooManyAnswersAndTheRateInForce) {
  // A gateway that takes 5 sends a second, and a batch that starts faster.
  testing::SandboxProcess busy{{"--keep-alive", "--max-rate", "5"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  std::string csv = "to,message\n";
  for (int k = 0; k < 30; ++k) csv += "0912" + std::to_string(1000000 + k) + ",hello\n";
  const std::string file = Write("busy.csv", csv);
  const Finished sent = testing::RunProgram(ZELSMS_CLI_PATH, {"batch", file, "--sender", "10001234", "--parallel", "4"},
                                            Account(busy.BaseUrl()), {}, std::chrono::seconds(120));
  ASSERT_EQ(sent.status, 0) << sent.err;
  const Finished run = Zelsms({"batch-report", file + ".journal", "--html", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<std::string, std::uint64_t> figures = Figures(run.out);
  ASSERT_EQ(figures.count("pauses"), 1u) << run.out;
  EXPECT_GT(figures.at("pauses"), 0u);
  EXPECT_NE(run.out.find("class=\"mark\""), std::string::npos);
  EXPECT_NE(run.out.find("class=\"level\""), std::string::npos);  // the rate it slowed to
  EXPECT_NE(run.out.find("the longest Retry-After 1 s"), std::string::npos);
  EXPECT_EQ(figures.at("deferred-rounds"), 0u);
  EXPECT_EQ(figures.at("window-waits"), 0u);
}

TEST_F(HtmlReport, ItsOptionsAndAFileThatCannotBeWritten) {
  const std::string journal = home + "/finished.csv.journal";
  fs::copy_file(std::string(ZELSMS_JOURNALS_DIR) + "/finished-v0.journal", journal);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* err;
  } cases[] = {
      {"with --csv", {"batch-report", journal, "--html", "-", "--csv"}, 2, "excludes"},
      {"--to-check without --csv", {"batch-report", journal, "--to-check"}, 2, "requires"},
      {"a folder that is not there", {"batch-report", journal, "--html", home + "/none/r.html"}, 5, "cannot write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = Zelsms(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// Chromium as Debian installs it, found on PATH.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromium";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Headless Chromium with a profile of its own and every request sent to `proxy`, loopback
// included: whatever the page (or the browser) fetches arrives there, and no name is looked
// up on this machine.
class Browser {
 public:
  Browser(std::string program, std::string home, std::uint16_t proxy)
      : _program(std::move(program)), _home(std::move(home)), _proxy(proxy) {}

  [[nodiscard]] Finished Open(const std::string& page, const std::vector<std::string>& action) {
    const std::string profile = _home + "/chromium-profile-" + std::to_string(++_runs);
    fs::create_directories(profile);
    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr",
                                          "--proxy-server=http://127.0.0.1:" + std::to_string(_proxy),
                                          "--proxy-bypass-list=<-loopback>", "--hide-scrollbars",
                                          // The browser's own services, which the flags above leave
                                          // running (network time, sign-in, the on-demand component
                                          // updates), are pointed at a port where nothing listens:
                                          // what the proxy sees then came from the page.
                                          "--disable-features=NetworkTimeServiceQuerying",
                                          "--gaia-url=http://127.0.0.1:9",
                                          "--component-updater=url-source=http://127.0.0.1:9/"};
    // Its sandbox cannot start as root, and is needed otherwise.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.insert(arguments.end(), action.begin(), action.end());
    arguments.push_back("file://" + page);
    return testing::RunProgram(_program, arguments, {{"HOME", _home}}, {}, std::chrono::seconds(180));
  }

 private:
  std::string _program, _home;
  std::uint16_t _proxy;
  int _runs = 0;
};

// The lines of the page's console that Chromium logged.
std::string ConsoleLines(const std::string& log) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos) lines += line + "\n";
  }
  return lines;
}

// Chromium's own background calls to its services at Google's hosts, which some builds make
// whatever the flags (Debian's 150 asks www.google.com): the browser's, not the page's.
bool ChromiumsOwn(const std::string& raw) {
  const std::size_t at = raw.find("Host: ");
  if (at == std::string::npos) return false;
  const std::size_t end = raw.find_first_of(":\r\n", at + 6);
  const std::string host = raw.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
  for (const std::string own : {"google.com", "googleapis.com", "gstatic.com", "gvt1.com"}) {
    if (host == own || (host.size() > own.size() && host.compare(host.size() - own.size() - 1, std::string::npos,
                                                                 "." + own) == 0)) {
      return true;
    }
  }
  return false;
}

// The requests the proxy saw that no page of ours should have made: neither the probe's nor
// Chromium's own.
std::size_t PagesRequests(const testing::RecordingServer& proxy) {
  std::size_t count = 0;
  for (const auto& request : proxy.Requests()) {
    if (request.raw.find("zelsms-probe.invalid") == std::string::npos && !ChromiumsOwn(request.raw)) {
      ADD_FAILURE() << "a request left the page: " << request.raw;
      ++count;
    }
  }
  return count;
}

bool SawTheProbe(const testing::RecordingServer& proxy) {
  for (const auto& request : proxy.Requests()) {
    if (request.raw.find("zelsms-probe.invalid") != std::string::npos) return true;
  }
  return false;
}

TEST_F(HtmlReport, RendersInHeadlessChromiumWithNothingFetched) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (./setup.sh installs it)";
  testing::RecordingServer proxy;
  Browser browser(chromium, home, proxy.Port());

  // First a page that does what the report must not, to show that both would be seen.
  const std::string probe = Write("probe.html",
                                  "<!DOCTYPE html><html><body><img src=\"http://zelsms-probe.invalid/p.png\">"
                                  "<script>console.error('probe')</script></body></html>");
  const Finished probed = browser.Open(probe, {"--dump-dom"});
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_NE(ConsoleLines(probed.err).find("probe"), std::string::npos) << probed.err;
  // Bounded: the probe's request reaches the proxy while the browser ends.
  for (int i = 0; i < 300 && !SawTheProbe(proxy); ++i) (void)proxy.WaitForRequests(proxy.Requests().size() + 1, std::chrono::milliseconds(100));
  EXPECT_TRUE(SawTheProbe(proxy));

  const std::string journal = Campaign();
  const std::string page = home + "/report.html";
  ASSERT_EQ(Zelsms({"batch-report", journal, "--html", page}).status, 0);
  const Finished shown = browser.Open(page, {"--dump-dom"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(ConsoleLines(shown.err), "");
  const std::string& dom = shown.out;
  ASSERT_NE(dom.find("id=\"to-check\""), std::string::npos) << dom.substr(0, 2000);

  // The numbers as the browser read them.
  const std::map<std::string, std::uint64_t> figures = Figures(dom);
  for (const auto& [key, value] : JsonFigures(Summary(journal))) {
    SCOPED_TRACE(key);
    ASSERT_EQ(figures.count(key), 1u);
    EXPECT_EQ(figures.at(key), value);
  }
  // The hostile texts are text nodes: the DOM holds no element they would have made.
  EXPECT_EQ(Count(dom, "<script"), 0u);
  EXPECT_EQ(Count(dom, "<img"), 0u);
  EXPECT_NE(dom.find(kHostileMessageInDom), std::string::npos);
  EXPECT_NE(dom.find(kHostileRefusedEscaped), std::string::npos);

  // The first screen, for the docs.
  const std::string screenshot = ZELSMS_REPORT_SCREENSHOT;
  fs::remove(screenshot);
  const Finished shot = browser.Open(page, {"--window-size=1100,1400", "--screenshot=" + screenshot});
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(ConsoleLines(shot.err), "");
  EXPECT_EQ(ReadAll(screenshot).substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Nothing left the report's page: the proxy saw only the probe's requests and the browser's own.
  EXPECT_EQ(PagesRequests(proxy), 0u);
}

}  // namespace
}  // namespace zelsms
