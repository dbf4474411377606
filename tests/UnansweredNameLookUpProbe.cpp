// A gateway name whose look-up gets no answer at all, in a private mount and network
// namespace of this process whose resolv.conf names a UDP port on loopback that reads nothing:
// the look-up's request must end at its time-out, and nothing else may wait for the system
// resolver to give up (20 s here): not another request of the same client, not a cancel, not
// the destructor, and not the blocking client either. Exits 77 where no namespace can be made
// (not root).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingServer.h"
#include "zelsms/AsyncClient.h"
#include "zelsms/Zelsms.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kName = "http://gateway.zelsms.invalid";
// Far below the resolver's own 2 × 10 s, and far above what a loaded machine adds.
constexpr auto kBound = 4000ms;

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP | IFF_RUNNING), true) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A name server that takes every query and answers none. Left open until the process ends.
bool SilentNameServer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Only this process sees the changed resolv.conf and the network without a way out. Empty,
// or the step that could not be taken and why. Under chroot (the fresh-machine check) "/" is
// no mount point and cannot be made private; binding over resolv.conf there could reach the
// host's mounts, so the probe does not try.
std::string PrivateWorld(const std::string& resolvConf) {
  const auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("making / private (under chroot it is no mount point)");
  }
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return failed("binding resolv.conf");
  }
  if (!LoopbackUp()) return failed("bringing up lo");
  if (!SilentNameServer()) return failed("a name server on 127.0.0.1:53");
  return {};
}

// Names resolved by anything but the files and the DNS client that reads resolv.conf (a
// resolver daemon reached by a local socket, a cache) would leave the private network: such
// a machine is skipped.
bool OnlyFilesAndDns() {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::string line;
  while (std::getline(nsswitch, line)) {
    if (line.rfind("hosts:", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    for (std::string word; words >> word;) {
      if (word != "files" && word != "dns") return false;
    }
  }
  return ::access("/var/run/nscd/socket", F_OK) != 0;
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct Check {
  std::string what;
  bool ok;
  std::string detail;
};

zelsms::AsyncOptions OneSecond() {
  zelsms::AsyncOptions options;
  options.transport.connectTimeout = 1000ms;
  options.transport.totalTimeout = 1000ms;
  return options;
}

template <typename T>
bool ReadyWithin(std::future<T>& future, std::chrono::milliseconds bound) {
  return future.wait_for(bound) == std::future_status::ready;
}

}  // namespace

int main() {
  if (!OnlyFilesAndDns()) {
    std::puts("host names are resolved by more than files and dns here (nsswitch.conf, nscd)");
    return 77;
  }
  char dir[] = "/tmp/zelsms-resolv-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::puts("no private mount and network namespace here (needs root)");
    return 77;
  }
  const std::string resolvConf = std::string(dir) + "/resolv.conf";
  if (const std::string step = PrivateWorld(resolvConf); !step.empty()) {
    std::printf("no private name service here (%s)\n", step.c_str());
    return 77;
  }
  zelsms::testing::RecordingServer loopback;
  loopback.SetDefault(zelsms::testing::ScriptedAnswer::Reply(200, "[7]"));
  std::vector<Check> checks;

  {
    auto client = std::make_unique<zelsms::AsyncClient>("user", "s3cret", zelsms::TSendMethod::Post, kName, OneSecond());
    // The time-out holds for the look-up's own request.
    zelsms::RequestHandle named;
    const auto start = Clock::now();
    auto credit = client->GetCredit(&named);
    // Another request on the same client, meanwhile, is not held up.
    std::this_thread::sleep_for(100ms);
    const auto otherStart = Clock::now();
    auto other = client->ExecuteRequest(loopback.BaseUrl() + "/fa/publicapi/GetSmsDelivery", "a=1",
                                        zelsms::TSendMethod::Post);
    const bool otherReady = ReadyWithin(other, kBound);
    checks.push_back({"a loopback request beside the look-up", otherReady && other.get() == "[7]",
                      std::to_string(Ms(Clock::now() - otherStart)) + " ms"});
    const bool creditReady = ReadyWithin(credit, kBound);
    checks.push_back({"the look-up's request ends at its time-out",
                      creditReady && named.Failure().kind != zelsms::TransportFailureKind::None,
                      std::to_string(Ms(Clock::now() - start)) + " ms, " + named.Failure().reason});
    // After it, the thread goes on at once.
    const auto afterStart = Clock::now();
    auto after = client->ExecuteRequest(loopback.BaseUrl() + "/fa/publicapi/GetSmsDelivery", "a=2",
                                        zelsms::TSendMethod::Post);
    checks.push_back({"a loopback request after the time-out", ReadyWithin(after, kBound) && after.get() == "[7]",
                      std::to_string(Ms(Clock::now() - afterStart)) + " ms"});

    // A cancel during the look-up.
    zelsms::RequestHandle cancelled;
    auto query = client->GetDiscountCredit(&cancelled);
    std::this_thread::sleep_for(200ms);
    const auto cancelStart = Clock::now();
    cancelled.Cancel();
    checks.push_back({"a cancel during the look-up", ReadyWithin(query, kBound) && cancelled.Cancelled(),
                      std::to_string(Ms(Clock::now() - cancelStart)) + " ms, " + cancelled.Failure().reason});

    // The destructor during a look-up.
    auto open = client->GetServertime();
    std::this_thread::sleep_for(200ms);
    const auto closeStart = Clock::now();
    client.reset();
    checks.push_back({"the destructor during a look-up", Clock::now() - closeStart < kBound && ReadyWithin(open, 0ms),
                      std::to_string(Ms(Clock::now() - closeStart)) + " ms"});
  }
  {
    zelsms::ZelSmsClass blocking("user", "s3cret", zelsms::TSendMethod::Post, kName);
    zelsms::TransportOptions options;
    options.connectTimeout = 1000ms;
    options.totalTimeout = 1000ms;
    blocking.SetTransportOptions(options);
    const auto start = Clock::now();
    const std::string text = blocking.GetSmsDelivery("1");
    checks.push_back({"the blocking client's look-up ends at its time-out",
                      text.empty() && Clock::now() - start < kBound,
                      std::to_string(Ms(Clock::now() - start)) + " ms, " + blocking.LastTransportError()});
  }

  bool ok = true;
  for (const Check& check : checks) {
    std::printf("%s: %s (%s)\n", check.ok ? "ok" : "FAILED", check.what.c_str(), check.detail.c_str());
    ok = ok && check.ok && check.detail.find("s3cret") == std::string::npos;
  }
  std::remove(resolvConf.c_str());
  ::rmdir(dir);
  // The look-ups that timed out still run on threads of their own: leave without waiting.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
