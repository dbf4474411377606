// zelsms serve as a process: --create-only, the config file's refusals (a password where it
// must not be, a password file others may read), --resend-unknown's exit, and a service
// against the sandbox that sends what is inserted, re-reads its config on SIGHUP and exits 0
// on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "CliFixture.h"
#include "JournalScalar.h"
#include "SandboxProcess.h"

namespace zelsms {
namespace {

using testing::BackgroundProgram;
using testing::Environment;
using testing::Finished;
using namespace std::chrono_literals;

constexpr const char* kPassword = "S3cret-for-serve-tests";

// SQL an application runs on the queue file.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(done, SQLITE_OK) << (error ? error : "") << " in " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Serve : public testing::CliFixture {
 protected:
  Serve() : CliFixture("serve", kPassword), queue(home + "/queue.db") {}

  // The environment of a service: no password unless a case gives one.
  [[nodiscard]] Environment Plain() const { return {{"HOME", home}}; }

  std::string queue;
};

TEST_F(Serve, CreateOnlyMakesTheQueueAndExits) {
  const Finished made = Zelsms({"serve", "--queue", queue, "--create-only"}, Plain());
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(testing::Scalar(queue, "SELECT count(*) FROM sqlite_master WHERE name IN ('zelsms_outbox', "
                                   "'zelsms_outbox_deliveries', 'zelsms_outbox_meta')"),
            3);
  EXPECT_EQ(testing::Scalar(queue, "SELECT value FROM zelsms_outbox_meta WHERE key = 'schema_version'"), 1);
  // Made again, it is left as it is.
  Sql(queue, "INSERT INTO zelsms_outbox (recipients, message) VALUES ('09120000001', 'kept')");
  EXPECT_EQ(Zelsms({"serve", "--queue", queue, "--create-only"}, Plain()).status, 0);
  EXPECT_EQ(testing::Scalar(queue, "SELECT count(*) FROM zelsms_outbox"), 1);
}

// Each refusal is a usage error that says why, and never shows the password.
TEST_F(Serve, TheConfigIsRefusedWhereItCannotBeTrusted) {
  const std::string secretFile = Write("password", std::string(kPassword) + "\n");
  const struct Case {
    const char* name;
    std::string config;
    mode_t passwordMode;
    Environment environment;
    const char* says;
  } cases[] = {
      {"a password in the config", "user = demo\npassword = " + std::string(kPassword) + "\n", 0600, {},
       "no password in this file"},
      {"a password file others may read", "user = demo\npassword-file = " + secretFile + "\n", 0644, {},
       "readable by it alone"},
      {"a password file of its group", "user = demo\npassword-file = " + secretFile + "\n", 0640, {},
       "readable by it alone"},
      {"no password anywhere", "user = demo\n", 0600, {}, "no password"},
      {"an unknown key", "user = demo\ncolour = blue\n", 0600, {{"ZELSMS_PASSWORD", kPassword}}, "unknown key"},
      {"a window that is none", "user = demo\nwindow = 9-5\n", 0600, {{"ZELSMS_PASSWORD", kPassword}}, "HH:MM"},
      {"no queue", "user = demo\n", 0600, {{"ZELSMS_PASSWORD", kPassword}}, "no queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = Write("serve.conf", c.config);
    ASSERT_EQ(::chmod(secretFile.c_str(), c.passwordMode), 0);
    Environment environment = Plain();
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    std::vector<std::string> arguments{"serve", "--config", config};
    if (std::string(c.name) != "no queue") arguments.insert(arguments.end(), {"--queue", queue});
    const Finished run = Zelsms(arguments, environment, {}, 10s);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
  }
  // A --config that names no file is refused; the default file may be missing.
  const Finished missing = Zelsms({"serve", "--config", home + "/none.conf", "--queue", queue, "--create-only"}, Plain());
  EXPECT_EQ(missing.status, 2);
}

TEST_F(Serve, ResendUnknownSaysWhichKeysNamedNoUnknownRow) {
  ASSERT_EQ(Zelsms({"serve", "--queue", queue, "--create-only"}, Plain()).status, 0);
  Sql(queue, "INSERT INTO zelsms_outbox (recipients, message, app_key, state) VALUES ('09120000001', 'a', 'k1', "
             "'unknown'), ('09120000002', 'b', 'k2', 'sent')");
  const Finished some = Zelsms({"serve", "--queue", queue, "--resend-unknown", "k1", "k2"}, Plain());
  EXPECT_EQ(some.status, 2);
  EXPECT_NE(some.err.find("k2"), std::string::npos) << some.err;
  EXPECT_EQ(testing::Scalar(queue, "SELECT count(*) FROM zelsms_outbox WHERE app_key = 'k1' AND state = 'pending'"), 1);
  EXPECT_EQ(testing::Scalar(queue, "SELECT count(*) FROM zelsms_outbox WHERE app_key = 'k2' AND state = 'sent'"), 1);
}

// A service sends what an application inserts, takes a changed config (its sender) on SIGHUP, and on
// SIGTERM exits 0 leaving nothing claimed.
TEST_F(Serve, AServiceSendsRereadsItsConfigAndStopsOnSigterm) {
  testing::SandboxProcess sandbox{{"--keep-alive"}, {{"ZELSMS_SANDBOX_PASSWORD", kPassword}}};
  const std::string secretFile = Write("password", std::string(kPassword) + "\n");
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  const std::string config =
      Write("serve.conf", "gateway = " + sandbox.BaseUrl() + "\nuser = demo\npassword-file = " + secretFile +
                              "\nqueue = " + queue + "\nsender = 10001234\n");
  ASSERT_EQ(Zelsms({"serve", "--config", config, "--create-only"}, Plain()).status, 0);
  Sql(queue, "INSERT INTO zelsms_outbox (recipients, message, app_key) VALUES ('09120000001', 'first', 'a-1')");
  BackgroundProgram service(ZELSMS_CLI_PATH, {"serve", "--config", config, "--every", "0.1"}, Plain());
  const auto reached = [&](const char* key, const char* state) {
    return WaitFor([&] {
      return testing::Scalar(queue, ("SELECT count(*) FROM zelsms_outbox WHERE state = '" + std::string(state) +
                                     "' AND app_key = '" + key + "'").c_str()) == 1;
    });
  };
  EXPECT_TRUE(reached("a-1", "sent")) << service.ErrorSoFar();
  // A config that cannot be used is not taken: the service goes on as it was.
  Write("serve.conf", "gateway = " + sandbox.BaseUrl() + "\nuser = demo\npassword = " + kPassword + "\n");
  service.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return service.ErrorSoFar().find("was not taken") != std::string::npos; }))
      << service.ErrorSoFar();
  EXPECT_EQ(service.ErrorSoFar().find(kPassword), std::string::npos);
  // A sender the sandbox's account does not have: the rows after the re-read are refused so.
  Write("serve.conf", "gateway = " + sandbox.BaseUrl() + "\nuser = demo\npassword-file = " + secretFile +
                          "\nqueue = " + queue + "\nsender = 10009999\n");
  service.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return service.ErrorSoFar().find("read again") != std::string::npos; }))
      << service.ErrorSoFar();
  Sql(queue, "INSERT INTO zelsms_outbox (recipients, message, app_key) VALUES ('09120000002', 'second', 'a-2')");
  EXPECT_TRUE(reached("a-2", "refused")) << service.ErrorSoFar();
  service.Signal(SIGTERM);
  const Finished stopped = service.Wait(30s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find(kPassword), std::string::npos);
  EXPECT_EQ(testing::Scalar(queue, "SELECT count(*) FROM zelsms_outbox WHERE claimed_by IS NOT NULL"), 0);
  const std::string log = sandbox.Log();
  EXPECT_NE(log.find("ids=a-1"), std::string::npos) << log;
  EXPECT_NE(log.find("PrivateNumberIsIncorrect"), std::string::npos) << log;
  EXPECT_EQ(log.find("repeat"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelsms
