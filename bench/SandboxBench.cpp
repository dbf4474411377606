// The sandbox's delivery query once many messages were sent: a query of 100 ids, the most a
// tracking client asks for in one request, after 100,000 sends.
#include <benchmark/benchmark.h>

#include <string>

#include "Account.h"
#include "Gateway.h"

namespace {

using zelsms::sandbox::Account;
using zelsms::sandbox::AccountSettings;
using zelsms::sandbox::FormPairs;
using zelsms::sandbox::Gateway;

void DeliveryQueryAfterSends(benchmark::State& state) {
  AccountSettings settings;
  settings.credit = 2'000'000'000;
  Account account(settings);
  Gateway gateway(account);
  const auto sends = static_cast<int>(state.range(0));
  for (int i = 0; i < sends; ++i) (void)account.Send({"09120000001"}, 1);
  // Ids spread over the whole history, the newest among them.
  std::string ids;
  for (int i = 0; i < 100; ++i) {
    ids += (ids.empty() ? "" : ",") + std::to_string(700'000'001 + static_cast<long long>(sends - 1) * i / 99);
  }
  const FormPairs query = {{"username", "demo"}, {"password", "demo"}, {"zelIds", ids}};
  for (auto _ : state) benchmark::DoNotOptimize(gateway.Handle("GetSmsDelivery", query));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(DeliveryQueryAfterSends)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
