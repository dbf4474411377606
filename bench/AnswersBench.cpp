// The answer parsers against nlohmann-json's parse of the same text alone, and the message
// length counter's throughput.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "zelsms/Answers.h"
#include "zelsms/MessageLength.h"

namespace {

// 10,000 received messages as the sandbox writes them.
const std::string& ReceivedAnswer() {
  // Built on the first call and kept, so later iterations time the parsing and not the string
  // building, and the benchmarks compared read the same bytes.
  static const std::string answer = [] {
    std::string text = "[";
    for (int i = 0; i < 10'000; ++i) {
      if (i > 0) text += ",";
      // SenderNumber is an unquoted number whose four-digit tail repeats after 9,000 messages (i =
      // 9000 gives 1000 again), while Id runs from 1 to 10,000.
      text += R"({"Message":"سلام، پیام آزمایشی شماره )" + std::to_string(i) +
              R"(","SenderNumber":98912111)" + std::to_string(1000 + i % 9000) +
              R"(,"ReceiveNumber":"10001234","Id":)" + std::to_string(i + 1) +
              R"(,"ReceiveDate":"2015-09-09T10:15:00","IsRelayed":false})";
    }
    return text + "]";
  }();
  return answer;
}

void ParseReceivedMessages(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping a parse whose result nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::ParseReceivedMessages(ReceivedAnswer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReceivedAnswer().size()));
}
BENCHMARK(ParseReceivedMessages)->Unit(benchmark::kMillisecond);

void JsonParseAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(ReceivedAnswer()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReceivedAnswer().size()));
}
BENCHMARK(JsonParseAlone)->Unit(benchmark::kMillisecond);

// Both in turn in every iteration, timed apart: the ratio counter is the parser's time over
// nlohmann-json's parse alone.
void ParseReceivedMessagesOverJsonParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Summed over the iterations, so the ratio is total over total: 30 ms against 20 ms gives 1.5.
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(zelsms::ParseReceivedMessages(ReceivedAnswer()));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(nlohmann::json::parse(ReceivedAnswer()));
    const auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
    // With UseManualTime this is the time the library reports, and it covers both parses together;
    // the comparison is in the counter.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(theirs).count();
}
BENCHMARK(ParseReceivedMessagesOverJsonParse)->UseManualTime()->Unit(benchmark::kMillisecond);

void MeasureMessage(benchmark::State& state) {
  std::string text;
  // The argument picks the text, which then grows by whole pieces to at least 64 KiB.
  const char* piece = state.range(0) == 0 ? "Your code is 123456. " : "کد شما ۱۲۳۴۵۶ است. ";
  while (text.size() < 64 * 1024) text += piece;
  for (auto _ : state) benchmark::DoNotOptimize(zelsms::MeasureMessage(text));
  // size() counts UTF-8 bytes, and a Persian letter takes two, so equal bytes per second mean
  // fewer characters per second for the Persian text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "GSM-7 text" : "Persian text");
}
BENCHMARK(MeasureMessage)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
