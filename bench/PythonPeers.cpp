// The C++ side of bench/python_bench.py, which measures the Python package beside it in the
// same run against the same sandbox:
//   python_peers credit URL CALLS   CALLS GetCredit on one ZelSmsClass that keeps its
//                                   connection; prints the seconds they took
//   python_peers async URL COUNT    COUNT GetCredit requests at once on one AsyncClient;
//                                   prints the seconds until all were answered, then the
//                                   peak resident memory in KiB
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "zelsms/AsyncClient.h"
#include "zelsms/Zelsms.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int Credit(const std::string& url, long calls) {
  zelsms::ZelSmsClass client("demo", "demo", zelsms::TSendMethod::Post, url);
  zelsms::TransportOptions options;
  options.reuseConnection = true;
  client.SetTransportOptions(options);
  if (client.GetCredit() < 0) return 1;  // the connection is made before the clock starts
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) {
    if (client.GetCredit() < 0) return 1;
  }
  std::printf("%.6f\n", Since(start));
  return 0;
}

int Async(const std::string& url, long count) {
  zelsms::AsyncOptions options;
  options.maxQueued = static_cast<std::size_t>(count);
  zelsms::AsyncClient client("demo", "demo", zelsms::TSendMethod::Post, url, options);
  const auto start = Clock::now();
  std::vector<std::future<std::int32_t>> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) answers.push_back(client.GetCredit());
  long answered = 0;
  for (auto& answer : answers) {
    try {
      if (answer.get() >= 0) ++answered;
    } catch (const std::exception&) {
    }
  }
  std::printf("%.6f\n%ld\n", Since(start), PeakKib());
  return answered == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s credit|async URL COUNT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long count = std::strtol(argv[3], nullptr, 10);
  if (mode == "credit") return Credit(argv[2], count);
  if (mode == "async") return Async(argv[2], count);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
