// Connection reuse against a connection per call, over https and http, against the sandbox
// on loopback; the reusing client against a bare libcurl handle reused the same way; eight
// reusing clients on eight threads against one; and a long run of one reusing client for its
// memory and descriptors. Prints the tables of docs/performance.md: reuse_bench [CALLS]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <utility>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SandboxProcess.h"
#include "zelsms/Zelsms.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Certificates {
  fs::path dir = fs::temp_directory_path() / ("zelsms-reuse-bench-" + std::to_string(::getpid()));
  Certificates() {
    fs::create_directories(dir);
    const std::string command = "cd '" + dir.string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "openssl could not make a certificate\n");
      std::exit(1);
    }
  }
  ~Certificates() { fs::remove_all(dir); }
};

zelsms::ZelSmsClass Client(const std::string& url, const std::string& caFile, bool reuse) {
  zelsms::ZelSmsClass client("demo", "demo", zelsms::TSendMethod::Post, url);
  zelsms::TransportOptions options;
  options.caFile = caFile;
  options.reuseConnection = reuse;
  client.SetTransportOptions(options);
  return client;
}

// Seconds for `calls` credit queries of one client.
double Run(zelsms::ZelSmsClass& client, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (client.GetCredit() <= 0) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same exchange on one libcurl handle kept across calls, written straight on libcurl.
class BareReused {
 public:
  explicit BareReused(const std::string& url) : _target(url + "/fa/publicapi/getCredit") {
    _headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded; charset=utf-8");
    _headers = curl_slist_append(_headers, "Expect:");
    curl_easy_setopt(_handle, CURLOPT_URL, _target.c_str());
    curl_easy_setopt(_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_handle, CURLOPT_HTTPHEADER, _headers);
    curl_easy_setopt(_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(_body.size()));
    curl_easy_setopt(_handle, CURLOPT_POSTFIELDS, _body.c_str());
    curl_easy_setopt(_handle, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(_handle, CURLOPT_WRITEDATA, &_answer);
  }
  ~BareReused() {
    curl_easy_cleanup(_handle);
    curl_slist_free_all(_headers);
  }
  BareReused(const BareReused&) = delete;
  BareReused& operator=(const BareReused&) = delete;

  void Call() {
    _answer.clear();
    if (curl_easy_perform(_handle) != CURLE_OK || std::atoi(_answer.c_str()) <= 0) std::exit(1);
  }

 private:
  std::string _target;
  std::string _body = "username=demo&password=demo";
  std::string _answer;
  curl_slist* _headers = nullptr;
  CURL* _handle = curl_easy_init();
};

// The client's time over the bare handle's: the two calls taken in turn and timed apart, so
// that both see the machine's and the server's load alike, and the medians of the single
// calls compared, since a few calls that the server keeps waiting would move a sum.
struct Paired {
  double ofMedians;  // the median call's time, the client's over the bare handle's
  double ofTotals;   // all calls' time, likewise
};
Paired PairedOverBare(const std::string& url, int calls);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Paired PairedOverBare(const std::string& url, int calls) {
  auto client = Client(url, "", true);
  BareReused bare(url);
  std::vector<double> ours, theirs;
  const auto timed = [](auto call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const auto oursOnce = [&] {
    if (client.GetCredit() <= 0) std::exit(1);
  };
  const auto bareOnce = [&] { bare.Call(); };
  // Which goes first changes from pair to pair: the second of two calls was seen to be slower.
  for (int i = 0; i < calls; ++i) {
    if (i % 2 == 0) {
      ours.push_back(timed(oursOnce));
      theirs.push_back(timed(bareOnce));
    } else {
      theirs.push_back(timed(bareOnce));
      ours.push_back(timed(oursOnce));
    }
  }
  const auto total = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  return {Median(ours) / Median(theirs), total(ours) / total(theirs)};
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long OpenDescriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const Certificates certificates;
  const std::string ca = (certificates.dir / "cert.pem").string();
  zelsms::testing::SandboxProcess http({"--keep-alive", "--credit", "1000"});
  zelsms::testing::SandboxProcess https({"--keep-alive", "--credit", "1000", "--tls-cert", ca, "--tls-key",
                                         (certificates.dir / "key.pem").string()});

  // Paired: each repetition runs both ways in turn, so that both see the same machine.
  std::printf("| %d `GetCredit` calls, one client | reuse off | reuse on | ratio |\n|---|---|---|---|\n", calls);
  for (const auto& [name, url, caFile] : {std::tuple<const char*, std::string, std::string>{"https", https.BaseUrl(), ca},
                                          {"http", http.BaseUrl(), ""}}) {
    std::vector<double> off, on, ratios;
    for (int repetition = 0; repetition < 5; ++repetition) {
      auto fresh = Client(url, caFile, false);
      auto reusing = Client(url, caFile, true);
      off.push_back(Run(fresh, calls));
      on.push_back(Run(reusing, calls));
      ratios.push_back(off.back() / on.back());
    }
    std::printf("| over %s | %.1f ms | %.1f ms | **%.1f x** faster |\n", name, Median(off) * 1000, Median(on) * 1000,
                Median(ratios));
  }

  std::vector<double> medians, totals;
  for (int repetition = 0; repetition < 9; ++repetition) {
    const Paired paired = PairedOverBare(http.BaseUrl(), 2 * calls);
    medians.push_back(paired.ofMedians);
    totals.push_back(paired.ofTotals);
  }
  std::printf("\n| reuse on: the client over a bare libcurl handle reused the same way (http, paired, 9 runs of %d pairs) "
              "| median | min | max |\n|---|---|---|---|\n", 2 * calls);
  for (const auto& [name, values] : {std::pair<const char*, std::vector<double>>{"the median call", medians},
                                     {"all calls", totals}}) {
    std::printf("| %s | **%.3f** | %.3f | %.3f |\n", name, Median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto single = Client(http.BaseUrl(), "", true);
  const double oneThread = calls / Run(single, calls);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto client = Client(http.BaseUrl(), "", true);
      (void)Run(client, calls);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double eightThreads = 8.0 * calls / std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("\n| threads (http, reuse on) | calls per second |\n|---|---|\n");
  std::printf("| 1 | %.0f |\n| 8, a client each | %.0f |\n", oneThread, eightThreads);
  std::printf("| ratio | **%.2f** (aim: at least 0.6 x min(8, %u cores) = %.1f) |\n", eightThreads / oneThread, cores,
              0.6 * std::min(8u, cores));

  auto longRun = Client(http.BaseUrl(), "", true);
  (void)Run(longRun, 1000);
  const long rssAfterWarmUp = ResidentKiB();
  const long fdsAfterWarmUp = OpenDescriptors();
  (void)Run(longRun, 100 * calls - 1000);
  std::printf("\n| one reusing client | after 1,000 calls | after %d calls |\n|---|---|---|\n", 100 * calls);
  std::printf("| resident memory | %ld KiB | %ld KiB |\n| open descriptors | %ld | %ld |\n", rssAfterWarmUp,
              ResidentKiB(), fdsAfterWarmUp, OpenDescriptors());
  return 0;
}
