// zelsms-sandbox: a stand-in for the Zel SMS gateway on loopback, for trying the window and
// the library without an account or a network.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "Account.h"
#include "Gateway.h"
#include "HttpFrontEnd.h"
#include "Options.h"
#include "PemFile.h"
#include "ReceiveControl.h"
#include "RequestLog.h"

namespace {

using namespace zelsms::sandbox;

// The address to use from this machine: for a wildcard (every address), its loopback one,
// since 0.0.0.0 and :: name no machine to connect to.
std::string Address(const std::string& scheme, std::string host, int port) {
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  const bool ipv6 = host.find(':') != std::string::npos;
  return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Signals are taken by one thread with sigwait, where stopping the server is safe; a
// handler could not call into it.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

enum class Phase { Starting, Serving, Finished };

// Takes the stop signals from the moment the program starts. Before the server serves
// there is nothing to tear down, and the start may be waiting on something slow: the
// process ends at once. Once it serves, the server is stopped and main returns.
class Stopper {
 public:
  explicit Stopper(const sigset_t& signals)
      : _signals(signals), _thread([this] { Wait(); }) {}
  ~Stopper() { Finish(); }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // From here a signal stops `server` rather than the process.
  void Serving(HttpFrontEnd& server) {
    _server = &server;
    _phase = Phase::Serving;
  }

  // Joined before the server is destroyed: a stopper left running could still be inside
  // Stop() while main tears the server down.
  void Finish() {
    if (!_thread.joinable()) return;
    _phase = Phase::Finished;
    pthread_kill(_thread.native_handle(), SIGTERM);  // wakes it when no signal came
    _thread.join();
  }

 private:
  void Wait() {
    int received = 0;
    sigwait(&_signals, &received);
    if (_phase == Phase::Starting) {
      static constexpr char kStopped[] = "zelsms-sandbox: stopped while starting\n";
      (void)!::write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
      std::_Exit(0);
    }
    // cpp-httplib ignores a stop that comes before its accept loop runs.
    while (_phase == Phase::Serving && !_server.load()->Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (_phase == Phase::Serving) _server.load()->Stop();
  }

  const sigset_t _signals;
  std::atomic<Phase> _phase{Phase::Starting};
  std::atomic<HttpFrontEnd*> _server{nullptr};
  std::thread _thread;  // last: it starts once the members it reads are made
};

// The PEM texts for https, or nothing (with the reason on standard error).
std::optional<FrontEndSettings> FrontEnd(const Options& options) {
  FrontEndSettings settings;
  settings.keepAlive = options.keepAlive;
  if (options.tlsCertificate.empty()) return settings;
  for (const auto& [path, text] : {std::pair{&options.tlsCertificate, &settings.tlsChain},
                                   std::pair{&options.tlsKey, &settings.tlsKey}}) {
    std::string error;
    auto read = ReadPemFile(*path, error);
    if (!read) {
      std::cerr << "zelsms-sandbox: cannot serve https with " << *path << ": " << error << "\n";
      return std::nullopt;
    }
    *text = std::move(*read);
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc serves a large block from a thread's own heap once a block that size was freed,
  // and keeps it there when it is freed: every worker that read a body near the 1 MiB cap
  // then held a megabyte or more for good (390 MB after 320 such requests). A fixed threshold
  // keeps every body-sized block in its own mapping, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Blocked before any other thread exists, so that every thread inherits it and only the
  // stopper takes the signals.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Stopper stopper(signals);

  std::string error;
  const auto options = ParseOptions(argc, argv, error);
  if (!options) {
    if (error == "help") {
      std::cout << Usage();
      return 0;
    }
    std::cerr << "zelsms-sandbox: " << error << "\n" << Usage();
    return 2;
  }
  // A demo account with a known password is for this machine alone unless asked otherwise.
  if (!IsLoopback(options->host)) {
    if (!options->allowRemote) {
      std::cerr << "zelsms-sandbox: " << options->host << " is not a loopback address; other machines could "
                << "reach this demo account. Give --allow-remote to listen there anyway.\n";
      return 2;
    }
    std::cerr << "zelsms-sandbox: warning: listening on " << options->host
              << ", which other machines may reach; the account's password is all that guards it\n";
  }

  const auto frontEnd = FrontEnd(*options);
  if (!frontEnd) return 2;
  Account account(options->account);
  Gateway gateway(account, options->rules);
  RequestLog log;
  HttpFrontEnd server(gateway, account, log, *frontEnd);
  if (!server.Valid()) {
    std::cerr << "zelsms-sandbox: cannot serve https with " << options->tlsCertificate << " and "
              << options->tlsKey << ": not a PEM certificate and key that belong together\n";
    return 2;
  }
  const int port = server.Bind(options->host, options->port);
  if (port < 0) {
    std::cerr << "zelsms-sandbox: cannot listen on " << options->host << ":" << options->port
              << ": the port is in use by another program, or the address is not this machine's\n";
    return 1;
  }

  std::cout << Address(options->tlsCertificate.empty() ? "http" : "https", options->host, port) << "\n";
  // The demo password is shown so that a person can type it; one they chose never is.
  std::cout << "account: user " << options->account.username << ", password "
            << (options->passwordGiven ? "as given" : options->account.password) << ", sender "
            << options->account.sender << std::endl;

  std::optional<ReceiveTimer> receiving;
  if (options->receiveEvery.count() > 0) receiving.emplace(account, options->receiveEvery);

  stopper.Serving(server);
  const bool served = server.Run();
  stopper.Finish();
  std::cerr << "zelsms-sandbox: stopped\n";
  return served ? 0 : 1;
}
