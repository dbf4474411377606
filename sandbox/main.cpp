// zelsms-sandbox: a stand-in for the Zel SMS gateway on loopback, for trying the window and
// the library without an account or a network.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "Account.h"
#include "Gateway.h"
#include "HttpFrontEnd.h"
#include "Options.h"
#include "RequestLog.h"

namespace {

std::string Address(const std::string& scheme, const std::string& host, int port) {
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

}  // namespace

int main(int argc, char** argv) {
  using namespace zelsms::sandbox;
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

  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every server thread

  Account account(options->account);
  Gateway gateway(account);
  RequestLog log;
  HttpFrontEnd server(gateway, log, {options->keepAlive, options->tlsCertificate, options->tlsKey});
  if (!server.Valid()) {
    std::cerr << "zelsms-sandbox: cannot serve https with " << options->tlsCertificate << " and "
              << options->tlsKey << ": not a readable PEM certificate and key that belong together\n";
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

  // Joined before the server is destroyed: a stopper left running could still be inside
  // Stop() while main tears the server down.
  std::thread stopper([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
  });

  const bool served = server.Run();
  // Serving can also end without a signal; the stopper is then woken the same way.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::cerr << "zelsms-sandbox: stopped\n";
  return served ? 0 : 1;
}
