// The non-blocking client against what one client thread can do, paired in one run:
//  - calls a second with 64 in flight: one AsyncClient, a bare libcurl multi loop making the
//    same request, wrk -t1 -c64, and 8 blocking reusing clients on 8 threads, each with its
//    calls per CPU-second, against the sandbox (--keep-alive) and against nginx serving the
//    credit answer;
//  - 10,000 requests in flight against a server that holds each answer 2 s: completed, peak
//    resident memory and descriptors of the AsyncClient beside the bare multi loop.
// Prints the tables of docs/performance.md: async_bench [ROUNDS [--no-hold]]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SandboxProcess.h"
#include "zelsms/AsyncClient.h"
#include "zelsms/Zelsms.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Calls finished during the warm-up are left out of the rates, so opening the first connections
// does not count against a client.
constexpr auto kWarmUp = std::chrono::milliseconds(1500);
constexpr auto kMeasure = std::chrono::seconds(2);
constexpr int kInFlight = 64;
constexpr int kHeld = 10'000;
// libcurl keeps a pointer to a CURLOPT_POSTFIELDS body and does not copy it, so this string has to
// outlive the handles BareHandle makes. The wrk script sends the same 27 bytes.
const std::string kBody = "username=demo&password=demo";

// User plus system time. RUSAGE_CHILDREN covers children that have ended and been waited for,
// which is why WrkRun takes its second reading after pclose.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  // The iterator holds a descriptor of its own while it reads the directory, and that one is
  // counted too.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Takes a copy, so the sort leaves the caller's order alone. The list must hold at least one
// value. An even count averages the middle two: 1, 2, 4, 9 gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Rate {
  double perSecond = 0;
  double perCpuSecond = 0;
};

// Counts calls between the end of the warm-up and the end of the measurement, and the CPU the
// process (or its children) spent meanwhile.
template <typename Count>
Rate Measure(Count count, int who = RUSAGE_SELF) {
  // The caller's clients are already running on other threads, and this one just sleeps between
  // two readings of their counter. The rate divides by the time that really passed, not by the
  // nominal 2 s: 40,000 calls in 2 s on 1.6 CPU-seconds give 20,000 per second and 25,000 per
  // CPU-second.
  std::this_thread::sleep_for(kWarmUp);
  const long before = count();
  const double cpuBefore = CpuSeconds(who);
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  const long calls = count() - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(who) - cpuBefore;
  return {static_cast<double>(calls) / seconds, cpu > 0 ? static_cast<double>(calls) / cpu : 0};
}

Rate AsyncRun(const std::string& url) {
  zelsms::AsyncOptions options;
  options.maxInFlight = kInFlight;
  options.maxConnections = kInFlight;
  zelsms::AsyncClient client("demo", "demo", zelsms::TSendMethod::Post, url, options);
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  // Each completion starts the next call, so the 64 calls made below become 64 endless chains. A
  // failed call continues its chain and counts in done as well; failures are reported on stderr
  // after the measurement.
  std::function<void()> one = [&] {
    client.GetCredit([&](zelsms::AsyncResult<std::int32_t> result, const zelsms::RequestHandle&) {
      if (stop) return;
      if (result.HasError()) ++failed;
      ++done;
      one();  // keeps 64 in flight, from the event thread
    });
  };
  for (int i = 0; i < kInFlight; ++i) one();
  const Rate rate = Measure([&] { return done.load(); });
  // Breaks the chains: a completion that sees the flag returns without counting or starting
  // another call.
  stop = true;
  if (failed > 0) std::fprintf(stderr, "async: %ld calls failed\n", failed.load());
  return rate;
}

// libcurl takes a return value other than the number of bytes offered as a write error and fails
// the transfer, so the full size is returned although nothing is kept.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

curl_slist* Headers() {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded; charset=utf-8");
  // A header with no value removes it from the request, so libcurl does not announce the body with
  // Expect: 100-continue and wait for a go-ahead.
  return curl_slist_append(headers, "Expect:");
}

CURL* BareHandle(const std::string& target, curl_slist* headers) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kBody.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  return easy;
}

// The floor: libcurl's multi interface alone, each finished handle added again at once.
// `until` returns true to stop; `onDone` sees each finished call.
void BareLoop(const std::string& url, int inFlight, bool again, const std::function<void(CURLcode)>& onDone,
              const std::function<bool()>& until) {
  const std::string target = url + "/fa/publicapi/getCredit";
  curl_slist* headers = Headers();
  CURLM* multi = curl_multi_init();
  // Both limits equal the number of handles: the first lets each transfer have a connection of its
  // own, the second keeps that many open for reuse.
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(inFlight));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(inFlight));
  std::vector<CURL*> handles;
  for (int i = 0; i < inFlight; ++i) {
    handles.push_back(BareHandle(target, headers));
    curl_multi_add_handle(multi, handles.back());
  }
  int running = 0;
  while (!until()) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The handle and result are copied out first because the message is no longer valid once its
      // handle is removed from the multi. Removing and adding the handle again is what restarts
      // the same request.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      onDone(code);
      curl_multi_remove_handle(multi, easy);
      if (again) curl_multi_add_handle(multi, easy);
    }
    // Finished transfers have been reported above by now, so zero running means the single pass is
    // complete. With again set, until() is what ends the loop.
    if (running == 0 && !again) break;
    // Sleeps until a socket needs attention, for 100 ms at most, so until() is asked again even
    // when nothing arrives.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Order matters: a handle leaves the multi before it is cleaned up, the multi goes after its
  // handles, and the header list, which the handles point to without a copy, is freed last.
  for (CURL* easy : handles) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

Rate BareRun(const std::string& url) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  // The loop needs a thread of its own because Measure blocks this one. done counts successful
  // transfers, and joining before the return keeps the captured locals alive for as long as the
  // loop uses them.
  std::thread loop([&] {
    BareLoop(url, kInFlight, true, [&](CURLcode code) { done += code == CURLE_OK ? 1 : 0; }, [&] { return stop.load(); });
  });
  const Rate rate = Measure([&] { return done.load(); });
  stop = true;
  loop.join();
  return rate;
}

Rate BlockingRun(const std::string& url) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // One client per thread, made inside it, so no client is shared. The stop flag is read
      // between calls, so a join waits for the call in progress.
      zelsms::ZelSmsClass client("demo", "demo", zelsms::TSendMethod::Post, url);
      zelsms::TransportOptions options;
      options.reuseConnection = true;
      client.SetTransportOptions(options);
      while (!stop) {
        // Both servers are set up to answer with a credit of 1000, so a positive value marks a
        // call that succeeded.
        if (client.GetCredit() > 0) ++done;
      }
    });
  }
  const Rate rate = Measure([&] { return done.load(); });
  stop = true;
  for (auto& thread : threads) thread.join();
  return rate;
}

// wrk with one thread and 64 connections, making the same POST; its CPU is a child's.
Rate WrkRun(const std::string& url, const std::string& script) {
  const double cpuBefore = CpuSeconds(RUSAGE_CHILDREN);
  // The run lasts one second longer than kMeasure, 3 s in all, and has no separate warm-up. Error
  // output joins the pipe, so a shell message about a missing wrk is read like any other line,
  // matches neither pattern and leaves both results at 0.
  const std::string command = "wrk -t1 -c" + std::to_string(kInFlight) + " -d" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kMeasure).count() + 1) +
                              "s -s '" + script + "' '" + url + "/fa/publicapi/getCredit' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  char line[512];
  double perSecond = 0;
  long requests = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    // A line that does not match leaves its variable as it was. In the second pattern the number
    // is stored before the words after it are compared, so the last line that begins with a number
    // sets requests.
    std::sscanf(line, "Requests/sec: %lf", &perSecond);
    std::sscanf(line, " %ld requests in", &requests);
  }
  ::pclose(out);
  // This covers the whole life of wrk and the shell around it, so it is set against the total
  // number of requests and not against the rate per second.
  const double cpu = CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
  return {perSecond, cpu > 0 ? static_cast<double>(requests) / cpu : 0};
}

// nginx on a free loopback port, answering every request for the credit with "1000".
class Nginx {
 public:
  Nginx() : _dir(fs::temp_directory_path() / ("zelsms-async-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(_dir / "logs");
    _port = FreePort();
    // The many requests allowed per connection keep nginx from closing connections in the middle
    // of a run. Its pid, logs and temporary bodies go into the private directory, which the
    // destructor removes.
    std::ofstream(_dir / "nginx.conf")
        << "worker_processes 4;\npid " << (_dir / "nginx.pid").string() << ";\nerror_log "
        << (_dir / "logs/error.log").string() << ";\nevents { worker_connections 20000; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << (_dir / "body").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << _port << ";\n"
        << "    location /fa/publicapi/getCredit { default_type text/plain; return 200 \"1000\"; }\n  }\n}\n";
    // Written whether or not nginx starts, because the wrk runs against the sandbox use this
    // script too. The object therefore has to live through the rounds for both servers.
    std::ofstream(_dir / "post.lua") << "wrk.method = \"POST\"\nwrk.body = \"" << kBody << "\"\n"
                                     << "wrk.headers[\"Content-Type\"] = "
                                        "\"application/x-www-form-urlencoded; charset=utf-8\"\n";
    const std::string command = "nginx -p '" + _dir.string() + "' -c '" + (_dir / "nginx.conf").string() +
                                "' -e '" + (_dir / "logs/error.log").string() + "' 2>/dev/null";
    // nginx puts itself in the background by default, so system() returns once the start has
    // succeeded or failed. The pause gives its workers time to begin accepting.
    _running = std::system(command.c_str()) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Nginx() {
    if (_running) {
      // The background process is not a child of this one, so it cannot be waited for: its pid
      // comes from the file it wrote, SIGQUIT asks for a graceful stop, and the pause comes before
      // its directory is deleted.
      std::ifstream pidFile(_dir / "nginx.pid");
      pid_t pid = 0;
      if (pidFile >> pid && pid > 0) ::kill(pid, SIGQUIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    fs::remove_all(_dir);
  }
  [[nodiscard]] bool Running() const { return _running; }
  [[nodiscard]] std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }
  [[nodiscard]] std::string Script() const { return (_dir / "post.lua").string(); }

 private:
  // The port is left at zero in the bind, so the kernel picks an unused one, and getsockname then
  // tells which.
  static int FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }

  fs::path _dir;
  int _port = 0;
  bool _running = false;
};

// A server, in a process of its own, that holds every answer 2 s: one thread, epoll, each
// connection kept open for the next request.
[[noreturn]] void ServeHolding(int listener) {
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::map<int, std::string> pending;
  // Each answer is held for the same 2 s, so entries are appended in the order they fall due and
  // the front is the earliest; no sorting is needed.
  std::deque<std::pair<Clock::time_point, int>> due;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\n1000";
  std::vector<epoll_event> events(1024);
  for (;;) {
    int wait = -1;
    if (!due.empty()) {
      // Sleeps no longer than until the front answer is due. A time already past would give a
      // negative timeout, which epoll_wait takes as no limit at all, hence the floor of 0. With
      // nothing due, -1 waits for the next request.
      wait = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(due.front().first - Clock::now()).count()));
    }
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        // The listener is non-blocking, so this takes the whole queue of waiting connections and
        // stops when accept4 returns -1.
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = client;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &added);
        }
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        pending.erase(fd);
        ::close(fd);
        continue;
      }
      // A request may arrive in several reads, so the bytes gather per connection until the
      // headers and body are complete.
      std::string& request = pending[fd];
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t head = request.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      // The 16 is the length of the name with its colon and space. For a 27-byte body the request
      // is complete at head + 4 + 27 bytes, the 4 being the blank line that ends the headers. No
      // such header means no body.
      const std::size_t length = request.find("Content-Length: ");
      const std::size_t body = length == std::string::npos ? 0 : std::stoul(request.substr(length + 16));
      if (request.size() < head + 4 + body) continue;
      // Drops the whole buffer, so a client must wait for its answer before it sends the next
      // request on the connection.
      request.clear();
      due.emplace_back(Clock::now() + std::chrono::seconds(2), fd);
    }
    while (!due.empty() && due.front().first <= Clock::now()) {
      (void)!::write(due.front().second, answer.data(), answer.size());
      due.pop_front();
    }
  }
}

int StartHoldingServer(pid_t& child) {
  // Listening begins before the fork, so a client may connect as soon as this function returns,
  // even if the child has not reached its epoll loop. The long queue is for the thousands of
  // connections that arrive together.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 65535);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  child = ::fork();
  // Never returns, so the child cannot run on into the rest of main. The parent closes its own
  // copy of the listener and keeps the port and the pid, which main needs to end the server.
  if (child == 0) ServeHolding(listener);
  ::close(listener);
  return ntohs(address.sin_port);
}

// completed counts calls that succeeded, not merely finished. peakKib comes from the kernel's
// account of the child, the other fields from the line the child writes to the pipe.
struct Held {
  double completed = 0;
  double seconds = 0;
  double peakKib = 0;
  double peakDescriptors = 0;
  double cpuPerCallUs = 0;
};

// 10,000 calls at once, in a child process so that its peak memory is its own.
Held HoldRun(const std::string& url, bool async) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::atomic<long> done{0};
    std::atomic<long> ok{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> over{false};
    // Samples every 100 ms, about 20 times while the answers are held. This thread alone writes
    // peak, so a separate load and store are enough.
    std::thread watch([&] {
      while (!over) {
        peak = std::max(peak.load(), OpenDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(60);
    if (async) {
      zelsms::AsyncOptions options;
      options.maxInFlight = kHeld;
      options.maxConnections = kHeld;
      zelsms::AsyncClient client("demo", "demo", zelsms::TSendMethod::Post, url, options);
      // Started without waiting, so the calls overlap. The loop after it polls until they have
      // finished or 60 s have passed, so a stalled run ends with fewer completed calls instead of
      // hanging.
      for (int i = 0; i < kHeld; ++i) {
        client.GetCredit([&](zelsms::AsyncResult<std::int32_t> result, const zelsms::RequestHandle&) {
          ok += result.HasError() ? 0 : 1;
          ++done;
        });
      }
      while (done < kHeld && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      // again is false here, so each handle makes one request. The callback runs on this same
      // thread, inside BareLoop.
      BareLoop(url, kHeld, false, [&](CURLcode code) {
        ok += code == CURLE_OK ? 1 : 0;
        ++done;
      }, [&] { return done >= kHeld || Clock::now() >= until; });
    }
    // Read after either branch has torn down its client, so the time includes closing the
    // connections.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    over = true;
    watch.join();
    const std::string line = std::to_string(ok.load()) + " " + std::to_string(seconds) + " " +
                             std::to_string(peak.load()) + " " + std::to_string(CpuSeconds(RUSAGE_SELF)) + "\n";
    (void)!::write(report[1], line.data(), line.size());
    // Ends the child at once, without the exit handlers and static destructors it inherited from
    // the parent.
    std::_Exit(0);
  }
  ::close(report[1]);
  char buffer[256] = {};
  // The parent has closed its write end above, so if the child ends without reporting, this
  // returns 0 instead of blocking, and the fields read from the pipe stay 0.
  ssize_t got = ::read(report[0], buffer, sizeof buffer - 1);
  ::close(report[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Held held;
  double cpu = 0;
  if (got > 0) std::sscanf(buffer, "%lf %lf %lf %lf", &held.completed, &held.seconds, &held.peakDescriptors, &cpu);
  // Linux gives ru_maxrss in KiB, and wait4 fills it for this one child, so earlier runs do not
  // affect it.
  held.peakKib = static_cast<double>(usage.ru_maxrss);
  // Divided by the number of calls started, not completed: 1.9 CPU-seconds over 10,000 calls is
  // 190 µs each.
  held.cpuPerCallUs = cpu / kHeld * 1e6;
  return held;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // An unprivileged process may raise its soft limit as far as the hard one. Forked children
  // inherit the result, so this has to run before the holding server and the HoldRun children
  // start.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(kHeld + 100)) {  // each process holds one end
    std::fprintf(stderr, "descriptor limit %lu is too low for %d connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), kHeld);
    std::exit(1);
  }
}

std::string Shown(double value) {
  char text[64];
  // Large values lose their decimals and small ones keep two: 12345.6 prints as 12346 and 1.234 as
  // 1.23.
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The flag is looked for in the second argument, so ROUNDS has to be given before it.
  const bool hold = !(argc > 2 && std::string(argv[2]) == "--no-hold");
  RaiseDescriptorLimit();
  // Done while the process has a single thread; the children forked by HoldRun start with libcurl
  // already initialised.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // The 10,000 first, while this process has no threads to fork with.
  pid_t holder = -1;
  const std::string holding = "http://127.0.0.1:" + std::to_string(StartHoldingServer(holder));
  std::vector<Held> asyncHeld;
  std::vector<Held> bareHeld;
  // The two clients take turns, so a slow spell on the machine is likelier to touch both than one.
  for (int round = 0; hold && round < 3; ++round) {
    asyncHeld.push_back(HoldRun(holding, true));
    bareHeld.push_back(HoldRun(holding, false));
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  zelsms::testing::SandboxProcess sandbox({"--keep-alive", "--credit", "1000"});
  Nginx nginx;
  if (!nginx.Running()) std::fprintf(stderr, "nginx did not start; its rows are left out\n");
  struct Server {
    const char* name;
    std::string url;
  };
  std::vector<Server> servers = {{"sandbox --keep-alive", sandbox.BaseUrl()}};
  if (nginx.Running()) servers.push_back({"nginx", nginx.BaseUrl()});

  std::printf("| server | measure | calls/s (median of %d) | calls per CPU-second | `AsyncClient` over this |\n",
              rounds);
  std::printf("|---|---|---|---|---|\n");
  std::vector<double> eventCpuUs;
  std::vector<std::string> cpuRatios;
  for (const auto& server : servers) {
    std::vector<double> async, bare, wrk, blocking, asyncCpu, bareCpu, wrkCpu, blockingCpu;
    std::vector<double> overBare, overBareCpu, overWrk, overBlocking;
    for (int round = 0; round < rounds; ++round) {
      const Rate a = AsyncRun(server.url);
      const Rate b = BareRun(server.url);
      // The script comes from the nginx object even when the server under test is the sandbox.
      const Rate w = WrkRun(server.url, nginx.Script());
      const Rate k = BlockingRun(server.url);
      async.push_back(a.perSecond), asyncCpu.push_back(a.perCpuSecond);
      bare.push_back(b.perSecond), bareCpu.push_back(b.perCpuSecond);
      wrk.push_back(w.perSecond), wrkCpu.push_back(w.perCpuSecond);
      blocking.push_back(k.perSecond), blockingCpu.push_back(k.perCpuSecond);
      // The ratio is taken within a round, between runs made close together, and the median is
      // taken over these ratios. It can therefore differ from the ratio of the two medians in the
      // table.
      overBare.push_back(a.perSecond / b.perSecond);
      if (a.perCpuSecond > 0 && b.perCpuSecond > 0) overBareCpu.push_back(a.perCpuSecond / b.perCpuSecond);
      overWrk.push_back(w.perSecond > 0 ? a.perSecond / w.perSecond : 0);
      overBlocking.push_back(a.perSecond / k.perSecond);
      // Turns calls per CPU-second into the cost of one call: 50,000 per CPU-second is 20 µs. The
      // values of both servers go into one list.
      if (a.perCpuSecond > 0) eventCpuUs.push_back(1e6 / a.perCpuSecond);
    }
    const auto row = [&](const char* measure, const std::vector<double>& rate, const std::vector<double>& cpu,
                         const std::string& ratio) {
      std::printf("| %s | %s | %s | %s | %s |\n", server.name, measure, Shown(Median(rate)).c_str(),
                  Shown(Median(cpu)).c_str(), ratio.c_str());
    };
    row("one `AsyncClient`, 64 in flight", async, asyncCpu, "1");
    row("bare libcurl multi loop, 64 in flight", bare, bareCpu, "**" + Shown(Median(overBare)) + "** ×");
    row("`wrk -t1 -c64`", wrk, wrkCpu, "**" + Shown(Median(overWrk)) + "** ×");
    row("8 blocking reusing clients on 8 threads", blocking, blockingCpu, Shown(Median(overBlocking)) + " ×");
    cpuRatios.push_back(std::string(server.name) + ": " + Shown(Median(overBareCpu)) + " ×");
  }
  // On a machine that other work loads, a round's calls a second swing with what the
  // scheduler gives each side; the CPU each call costs swings less.
  std::printf("\nCalls per CPU-second, `AsyncClient` over the bare multi loop (median of the rounds' ratios):");
  for (const auto& ratio : cpuRatios) std::printf(" %s;", ratio.c_str());
  std::printf("\n");
  std::printf("\nCPU time a request costs the event thread (the whole process, whose other thread only "
              "waits), 64 in flight: **%.1f µs** (median over both servers and every round)\n",
              Median(eventCpuUs));

  if (!hold) return 0;
  // Takes the field as a pointer to member, so the one helper gives the median of any column of
  // Held over the runs.
  const auto pick = [](const std::vector<Held>& runs, double Held::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return Median(values);
  };
  std::printf("\n| %d requests in flight, each answer held 2 s (median of 3) | `AsyncClient` | bare multi loop | ratio |\n",
              kHeld);
  std::printf("|---|---|---|---|\n");
  std::printf("| completed | %s | %s | |\n", Shown(pick(asyncHeld, &Held::completed)).c_str(),
              Shown(pick(bareHeld, &Held::completed)).c_str());
  std::printf("| time to complete all | %.2f s | %.2f s | |\n", pick(asyncHeld, &Held::seconds),
              pick(bareHeld, &Held::seconds));
  // peakKib is in KiB, so dividing by 1024 gives MiB; the ratio needs no conversion.
  std::printf("| peak resident memory | %.1f MiB | %.1f MiB | **%.2f** |\n", pick(asyncHeld, &Held::peakKib) / 1024,
              pick(bareHeld, &Held::peakKib) / 1024, pick(asyncHeld, &Held::peakKib) / pick(bareHeld, &Held::peakKib));
  std::printf("| peak open descriptors (maxConnections %d) | %s | %s | |\n", kHeld,
              Shown(pick(asyncHeld, &Held::peakDescriptors)).c_str(),
              Shown(pick(bareHeld, &Held::peakDescriptors)).c_str());
  std::printf("| CPU time per request, whole process | %.1f µs | %.1f µs | |\n", pick(asyncHeld, &Held::cpuPerCallUs),
              pick(bareHeld, &Held::cpuPerCallUs));
  return 0;
}
