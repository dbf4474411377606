// sandbox_load: a bounded load from a second process. CLIENTS threads, each with its own
// client, send SENDS messages each to the gateway at URL, all starting at once.
// Prints "accepted=A refused=R failed=F" (refused: InsufficientCredit; failed: anything else).
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "zelsms/Zelsms.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: sandbox_load URL PASSWORD CLIENTS SENDS\n";
    return 2;
  }
  const std::string password = argv[2];
  const int clients = std::atoi(argv[3]);
  const int sends = std::atoi(argv[4]);

  std::vector<zelsms::ZelSmsClass> pool;
  for (int i = 0; i < clients; ++i) pool.emplace_back("demo", password, zelsms::TSendMethod::Post, argv[1]);
  std::atomic<int> accepted{0}, refused{0}, failed{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (zelsms::ZelSmsClass& client : pool) {
    threads.emplace_back([&, c = &client] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < sends; ++i) {
        const std::string answer = c->GroupSms("10001234", "09120000001", zelsms::Now(), 1, "", "بار");
        if (answer.rfind("{\"Status\":1,", 0) == 0) ++accepted;
        else if (answer.rfind("{\"Status\":3,", 0) == 0) ++refused;
        else ++failed;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  std::cout << "accepted=" << accepted << " refused=" << refused << " failed=" << failed << "\n";
  return 0;
}
