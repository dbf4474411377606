// The client's costs: one GetCredit against a loopback server next to a bare libcurl easy
// request making the same exchange with the same server, and the conversions per call and
// per byte.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "RecordingServer.h"
#include "zelsms/DateTimeText.h"
#include "zelsms/FormEncoding.h"
#include "zelsms/IntegerText.h"
#include "zelsms/Zelsms.h"

namespace {

using zelsms::testing::RecordingServer;
using zelsms::testing::ScriptedAnswer;

// One server for the whole run, so that both requests meet the same peer.
RecordingServer& Server() {
  static RecordingServer server;
  static const bool configured = [] {
    server.SetDefault(ScriptedAnswer::Reply(200, "1500"));
    server.StopRecording();
    return true;
  }();
  (void)configured;
  return server;
}

void GetCredit(benchmark::State& state) {
  zelsms::ZelSmsClass client("user", "password", zelsms::TSendMethod::Post, Server().BaseUrl());
  for (auto _ : state) benchmark::DoNotOptimize(client.GetCredit());
}
BENCHMARK(GetCredit)->UseRealTime();

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// What the client does, written straight on libcurl: the same URL, header and body, a fresh
// handle and connection per request, and the answer read as an integer.
int BareRequest(const std::string& url, const std::string& body) {
  std::string answer;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(handle);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  return code == CURLE_OK ? std::atoi(answer.c_str()) : -1;
}

const std::string kBody = "username=user&password=password";

void BareCurl(benchmark::State& state) {
  const std::string url = Server().BaseUrl() + "/fa/publicapi/getCredit";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    if (BareRequest(url, kBody) != 1500) state.SkipWithError("request failed");
  }
}
BENCHMARK(BareCurl)->UseRealTime();

// Both requests in turn, timed apart, so that they share every moment of the machine's load:
// the ratio counter is the client's time over the bare request's.
void GetCreditOverBareCurl(benchmark::State& state) {
  const std::string url = Server().BaseUrl() + "/fa/publicapi/getCredit";
  zelsms::ZelSmsClass client("user", "password", zelsms::TSendMethod::Post, Server().BaseUrl());
  using Clock = std::chrono::steady_clock;
  Clock::duration clientTime{}, bareTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(client.GetCredit());
    const auto t1 = Clock::now();
    if (BareRequest(url, kBody) != 1500) state.SkipWithError("request failed");
    const auto t2 = Clock::now();
    clientTime += t1 - t0;
    bareTime += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["ratio"] = std::chrono::duration<double>(clientTime).count() /
                            std::chrono::duration<double>(bareTime).count();
}
BENCHMARK(GetCreditOverBareCurl)->UseManualTime();

void FormEncode(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "سلام hello & 1+1=2 ";
  text.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::FormEncode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(FormEncode)->Arg(16)->Arg(256)->Arg(4096);

void StrToInt(benchmark::State& state) {
  const std::string texts[] = {"1500", "   -2147483648", "$FFFFFFFF"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::StrToInt(texts[i++ % 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StrToInt);

void StrToDateTime(benchmark::State& state) {
  zelsms::RegionalSettings settings;
  settings.dateOrder = zelsms::DateOrder::DayMonthYear;
  const std::string text = "03/02/2016 08:03:05.007";
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::StrToDateTime(text, settings));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(StrToDateTime);

void DateTimeToStr(benchmark::State& state) {
  zelsms::RegionalSettings settings;
  const zelsms::TDateTime value = zelsms::EncodeDateTime(2016, 2, 3, 8, 3, 5, 7);
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::DateTimeToStr(value, settings));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DateTimeToStr);

}  // namespace

BENCHMARK_MAIN();
