// zelsms serve: drains the outbox table (zelsms_outbox) that applications insert messages
// into, in a SQLite file or in PostgreSQL, until SIGTERM; SIGHUP re-reads the config. With
// --create-only it makes the queue and exits; with --resend-unknown KEY... it makes those
// unknown rows pending again and exits.
#pragma once

#include <string>
#include <vector>

#include "Arguments.h"
#include "Console.h"

namespace CLI {
class App;
}

namespace zelsms::cli {

struct ServeOptions {
  std::string queue;     // empty: the config file's
  std::string pgSchema;  // empty: the config file's, else public
  std::string config;    // empty: kServeConfigPath, which may be missing
  std::string sender;    // empty: the config file's
  double every = 1;      // seconds
  bool track = false;
  double trackEvery = 30;  // seconds between rounds of delivery questions
  double lease = 30;     // seconds
  double rate = -1;      // below 0: the config file's, else none
  std::vector<std::string> exclude;
  std::string region;
  bool createOnly = false;
  std::vector<std::string> resendUnknown;
  std::string listen;    // empty: no listener
};

void DeclareServe(CLI::App& command, ServeOptions& options);
int Serve(const Console& console, const GlobalOptions& global, const ServeOptions& options);

}  // namespace zelsms::cli
