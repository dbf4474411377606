/*
 * Runs the long-lived service that sends the rows applications put in a queue, and two one-off
 * jobs on that queue: making its tables and putting unknown rows back to pending. Resolve lays the
 * options over the config file, Client builds the account's client from the result, and Run opens
 * the outbox and calls Serve in a loop until a stop signal or a refused account ends it. A hang-up
 * signal interrupts the same call, and the config is then read again and taken over between two
 * rounds. Telling stands between the outbox and the listener's metrics.
 */
#include "ServeCommand.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <zelsms/Zelsms.h>
#include <zelsms/batch/GatewayDelivery.h>
#include <zelsms/batch/GatewaySender.h>
#include <zelsms/batch/Outbox.h>
#include <zelsms/batch/Run.h>

#include <zelsms/batch/Errors.h>
#include "Console.h"
#include "EngineErrors.h"
#include "Failure.h"
#include "HangUpSignal.h"
#include "OptionChecks.h"
#include "ServeConfig.h"
#include "ServeListen.h"
#include "StopSignals.h"

namespace zelsms::cli {
namespace {

// What the service hears, passed on to the listener's metrics; a queue that applications
// hold for long is said on stderr (from the worker that waits, hence the lock).
class Telling final : public batch::OutboxObserver {
 public:
  Telling(batch::OutboxObserver& inner, std::ostream& err, std::string queue)
      : _inner(inner), _err(err), _queue(std::move(queue)) {}
  void Claimed(std::size_t rows) override { _inner.Claimed(rows); }
  void Finished(batch::RowState state, double queued, double exchange) override {
    _inner.Finished(state, queued, exchange);
  }
  void DeliveryChanged(std::size_t count) override { _inner.DeliveryChanged(count); }
  void RateInForce(double perSecond) override { _inner.RateInForce(perSecond); }
  void QueueBusy(double waitedSeconds) override {
    const std::lock_guard lock(_mutex);
    // The cast drops the fraction: a wait of 12.9 s is shown as 12 s.
    _err << "zelsms: serve: the queue " << _queue << " has been locked by its writers for "
         << static_cast<long>(waitedSeconds) << " s; waiting\n" << std::flush;
  }

 private:
  // Held by reference, as is the stream: both must outlive this object. Run declares it after the
  // listener, so it is destroyed first.
  batch::OutboxObserver& _inner;
  std::ostream& _err;
  std::string _queue;
  std::mutex _mutex;
};

// What the service runs with: the options over the config file.
struct Resolved {
  ServeSettings settings;
  std::string queue, pgSchema, sender;
  double rate = 0;
};

// Called at the start and again on each hang-up with the same options, so an option keeps winning
// over the file after a reload. An empty string counts as not given.
Resolved Resolve(const ServeOptions& o) {
  Resolved r;
  // The second argument tells a path the user named from the built-in default.
  r.settings = ReadServeConfig(o.config.empty() ? kServeConfigPath : o.config, !o.config.empty());
  r.queue = o.queue.empty() ? r.settings.queue : o.queue;
  if (r.queue.empty()) throw Failure(kUsage, "no queue: give --queue FILE|postgresql://… or \"queue = …\" in the config");
  r.pgSchema = !o.pgSchema.empty() ? o.pgSchema : !r.settings.pgSchema.empty() ? r.settings.pgSchema : "public";
  r.sender = o.sender.empty() ? r.settings.sender : o.sender;
  // A negative option value means not given. With rate 2 in the config, --rate 5 gives 5 and no
  // option gives 2; with neither the result is 0, which is no limit.
  r.rate = o.rate >= 0 ? o.rate : r.settings.rate.value_or(0);
  return r;
}

// The account, from the config file (a password file the service alone reads) or the
// environment; options may name the gateway and the user, never the password.
ZelSmsClass Client(const Console& c, const GlobalOptions& g, const ServeSettings& s) {
  // Standard input is gone by the time a service re-reads its config on SIGHUP.
  if (g.passwordStdin) {
    throw Failure(kUsage, "--password-stdin: serve takes its password from password-file or ZELSMS_PASSWORD");
  }
  const std::string user = !g.user.empty() ? g.user : !s.user.empty() ? s.user : c.Variable("ZELSMS_USERNAME").value_or("");
  if (user.empty()) throw Failure(kUsage, "no user name: put \"user = …\" in the config, or give --user");
  std::optional<std::string> password;
  // Read on every call, so a hang-up also picks up a changed password file. The environment is
  // asked only when this leaves no password.
  if (!s.passwordFile.empty()) password = ReadPasswordFile(s.passwordFile);
  if (!password) password = c.Variable("ZELSMS_PASSWORD");
  if (!password) {
    throw Failure(kUsage, "no password: name a file only the service can read with \"password-file = …\" in the "
                          "config, or set ZELSMS_PASSWORD");
  }
  const std::string methodName = !g.method.empty() ? g.method : !s.method.empty() ? s.method : "post";
  // Only the exact name "get" selects Get; every other value means Post.
  const TSendMethod method = methodName == "get" ? TSendMethod::Get : TSendMethod::Post;
  const std::string gateway = !g.gateway.empty() ? g.gateway : !s.gateway.empty() ? s.gateway
                                                                                : c.Variable("ZELSMS_GATEWAY_URL").value_or("");
  ZelSmsClass client = gateway.empty() ? ZelSmsClass(user, *password, method)
                                       : ZelSmsClass(user, *password, method, gateway);
  const double seconds = g.timeout > 0 ? g.timeout : s.timeout.value_or(0);
  // With no timeout from either place, the client keeps its own transport bounds.
  if (seconds > 0) {
    TransportOptions bounds = client.GetTransportOptions();
    // Kept between 1 ms and a day: 0.0004 s would truncate to 0 and becomes 1 ms, while 100000 s
    // becomes 86,400 s.
    bounds.totalTimeout = std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<long long>(
                                                                     std::min(seconds, 86'400.0) * 1000)));
    // Connecting gets at most 10 s and never more than the whole exchange: a timeout of 30 s gives
    // 10 s to connect, one of 2.5 s gives 2.5 s.
    bounds.connectTimeout = std::min(bounds.totalTimeout, std::chrono::milliseconds(10'000));
    client.SetTransportOptions(bounds);
  }
  return client;
}

// The engine's errors as the service ends on them: what was given is usage; a queue that
// cannot be reached or written ends the service as a lost connection would (systemd starts
// it again).
template <typename Call>
auto Queue(Call call) {
  return Engine(call, "the queue ");
}

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

int Run(const Console& c, const GlobalOptions& g, const ServeOptions& o) {
  Resolved r = Resolve(o);
  // This job and the next return before Client is called, so they need a queue but no user name or
  // password.
  if (o.createOnly) {
    Queue([&] { batch::CreateOutbox(r.queue, r.pgSchema); });
    c.err << "zelsms: serve: the queue is ready\n";
    return kSucceeded;
  }
  if (!o.resendUnknown.empty()) {
    const std::vector<std::string> missing = Queue([&] { return batch::ResendUnknown(r.queue, r.pgSchema, o.resendUnknown); });
    // A set, so that a key given twice counts once: for a, a and b with b reported missing, 2 - 1
    // = 1 row is pending again. One missing key is enough for the usage exit code, even though the
    // others were changed.
    const std::set<std::string> keys(o.resendUnknown.begin(), o.resendUnknown.end());
    c.out << (keys.size() - missing.size()) << " rows pending again\n";
    for (const std::string& key : missing) c.err << "zelsms: serve: no unknown row has the key " << key << '\n';
    return missing.empty() ? kSucceeded : kUsage;
  }
  const std::optional<ListenAddress> listen =
      o.listen.empty() ? std::nullopt : std::optional<ListenAddress>(ListenOption(o.listen));
  ZelSmsClass client = Client(c, g, r.settings);
  batch::OutboxPlan plan;
  plan.queue = r.queue;
  plan.pgSchema = r.pgSchema;
  plan.sender = r.sender;
  plan.ptp = r.settings.ptp.value_or(false);
  plan.every = Millis(o.every);
  plan.trackEvery = Millis(o.trackEvery);
  plan.lease = Millis(o.lease);
  plan.rate = r.rate;
  plan.window = r.settings.window;
  plan.exclude = o.exclude;
  if (!o.region.empty()) plan.region = o.region;
  StopSignals signals;
  HangUpSignal hangUp;
  std::unique_ptr<batch::Outbox> outbox = Queue([&] { return std::make_unique<batch::Outbox>(plan); });
  // Takes the outbox by dereference, so it is declared after it and destroyed before it.
  const std::unique_ptr<ServeListener> listener = StartServeListener(listen, *outbox, plan.rate, c.err);
  Telling observer(listener->Observer(), c.err, r.queue);
  c.err << "zelsms: serve: serving the queue\n";
  for (;;) {
    // Made anew in each round, so that after a reload the senders and the delivery start from the
    // client that replaced the old one. The flag tells the point-to-point sender from the group
    // one.
    batch::GatewaySender group(client, false, plan.parallel), pointToPoint(client, true, plan.parallel);
    batch::GatewayDelivery delivery(client);
    Queue([&] {
      // The token joins both signals, so either one ends the call; the checks below find out which
      // it was.
      outbox->Serve({group, pointToPoint}, o.track ? &delivery : nullptr, signals.Token().With(hangUp.Source()),
                    observer);
    });
    // Asked first: a refused account ends the service even if a signal came too, rather than
    // sending more rows with the same account.
    if (outbox->AccountRefused()) {
      c.err << "zelsms: serve: " << AccountRefused() << "; the row it answered is pending again\n";
      return kUnreadable;
    }
    // A stop wins over a hang-up that arrived with it. When neither was asked for, the next round
    // simply serves on.
    if (signals.StopRequested()) break;
    if (!hangUp.Rung()) continue;
    // Outside the try, so that the next hang-up is heard whether or not this config is taken.
    hangUp.Rearm();
    // A config that cannot be used now leaves the service as it was, and says why.
    try {
      Resolved again = Resolve(o);
      if (again.queue != r.queue || again.pgSchema != r.pgSchema) {
        c.err << "zelsms: serve: the queue changes only with a restart; kept " << "the one in use\n";
      }
      // Built before anything in use is touched: a missing user name or password throws here, and
      // the service goes on with its old client, exclusions and settings.
      ZelSmsClass fresh = Client(c, g, again.settings);
      // The exclusion lists are read again too (an opt-out list grows); each step below takes
      // nothing when it fails, and a list read anew is never worse than the one before.
      Queue([&] { outbox->ReloadExclusions(); });
      Queue([&] { outbox->Reconfigure(again.sender, again.settings.ptp.value_or(false), again.rate, again.settings.window); });
      listener->Observer().RateInForce(again.rate);
      // Replaced only after the steps that can fail, and while no Serve call is running.
      client = std::move(fresh);
      r = std::move(again);
      c.err << "zelsms: serve: the config was read again\n";
    } catch (const Failure& failure) {
      c.err << "zelsms: serve: the config was not taken: " << failure.what() << '\n';
    }
  }
  c.err << "zelsms: serve: stopped\n";
  return kSucceeded;
}

}  // namespace

// Binds each option to a field of `o`, which the parser fills in later, so `o` must outlive the
// parse. The defaults shown in the help are the values the fields hold at this moment.
void DeclareServe(CLI::App& command, ServeOptions& o) {
  command.add_option("--queue", o.queue, "the queue: a SQLite file, or a postgresql:// URI (no password in it)")
      ->type_name("FILE|URI");
  command.add_option("--pg-schema", o.pgSchema, "in PostgreSQL: the schema that holds zelsms_outbox (default: public)")
      ->type_name("SCHEMA");
  command.add_option("--config", o.config, std::string("the config file (default: ") + kServeConfigPath + ")")
      ->type_name("FILE");
  command.add_option("--sender", o.sender, "the sender of rows that name none");
  command.add_option("--every", o.every, "seconds between looks at the queue when nothing wakes the service")
      ->check(NumberAbove0("a number of seconds above 0 and at most 3600", 3600))
      ->capture_default_str();
  command.add_flag("--track", o.track, "ask for the delivery of sent rows and write it back");
  command.add_option("--track-every", o.trackEvery, "with --track: seconds between rounds of delivery questions")
      ->check(NumberAbove0("a number of seconds above 0 and at most 86400", 86400))
      ->capture_default_str();
  command.add_option("--lease", o.lease, "in PostgreSQL: seconds a service's lease lasts, renewed every third")
      ->check(NumberAbove0("a number of seconds above 0 and at most 3600", 3600))
      ->capture_default_str();
  // Zero is not accepted, so the option can set a limit but cannot lift one that the config sets.
  command.add_option("--rate", o.rate, "at most this many sends a second (default: the config's, else no limit)")
      ->check(NumberAbove0("a number of sends a second above 0", batch::kFastestRate));
  command.add_option("--exclude", o.exclude, "a file of numbers never to send to (one a line, or CSV with a to column)")
      ->type_name("FILE");
  command.add_option("--region", o.region, "the region numbers are read in (IR); invalid ones are refused");
  command.add_flag("--create-only", o.createOnly, "make the queue's tables and exit");
  // Takes one or more keys after a single option name; the -1 leaves their number unbounded.
  command.add_option("--resend-unknown", o.resendUnknown, "make these app_keys' unknown rows pending again, and exit")
      ->type_name("KEY")
      ->expected(1, -1);
  command.add_option("--listen", o.listen, "serve /metrics and /healthz on PORT or ADDRESS:PORT (default: off; "
                                           "the address 127.0.0.1; 0 as the port: one the system picks)")
      ->type_name("ADDR:PORT");
}

int Serve(const Console& console, const GlobalOptions& global, const ServeOptions& options) {
  return Run(console, global, options);
}

}  // namespace zelsms::cli
