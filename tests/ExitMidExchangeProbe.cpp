// Returns from main while another thread is still making exchanges. The library must not tear
// down process-wide state (libcurl, OpenSSL) at exit under that thread's feet: the process
// has to end with status 0, never with a signal.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "RecordingServer.h"
#include "zelsms/Zelsms.h"

int main() {
  zelsms::testing::RecordingServer server;
  server.StopRecording();
  server.SetDefault(zelsms::testing::ScriptedAnswer::Reply(200, "1500"));
  std::atomic<int> exchanges{0};
  std::thread([&server, &exchanges] {
    zelsms::ZelSmsClass client("user", "s3cret", zelsms::TSendMethod::Post, server.BaseUrl());
    for (;;) {
      (void)client.GetCredit();
      ++exchanges;
    }
  }).detach();
  while (exchanges < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What returning from main does, except that the server (a local) is not destroyed: it
  // keeps answering while the static destructors run under the other thread.
  std::exit(0);
}
