// Subscription hub: messages of one device stream through its forwarder to
// the hub's receivers, and the time a message takes on that hop.
//
//   BM_Forward/<receivers>  batches of 256 shared messages put on a device
//                           stream; each of 1 or 4 receivers of one real
//                           subscription waits for all of them (items/s is
//                           messages forwarded, each seen by every receiver)
//   BM_HopLatency           one message at a time: from the device stream's
//                           send to its arrival at a hub receiver, next to
//                           the same message read straight off a second
//                           device stream (p50/p99 of each, microseconds)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "support/stream_device.hpp"

namespace {

using namespace kivo_sdk;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSub = 4;
constexpr int kBatch = 256;

kivo_client::CapabilityEntry sub_entry(std::string path) {
  kivo_client::CapabilityEntry e;
  e.path = std::move(path);
  e.access = kSub;
  return e;
}

struct Setup {
  std::shared_ptr<hub::Hub> hub = hub::Hub::create(kivo_sdk::devices::virtual_resource_specs);
  std::shared_ptr<testing::StreamBackend> backend = std::make_shared<testing::StreamBackend>();
  std::shared_ptr<kivo_client::ClientDevice> client = testing::stream_client(backend, {sub_entry("s")}, "BENCH");
  Setup() { hub->register_device("BENCH", 0, SdkParamStore::unbound("BENCH", 0)); }
};

void BM_Forward(benchmark::State& state) {
  Setup s;
  std::vector<hub::HubSubscription> subs;
  for (int i = 0; i < state.range(0); ++i)
    subs.push_back(std::move(s.hub->subscribe_real("BENCH", "s", s.client)).value());
  const auto message = std::make_shared<const std::vector<std::uint8_t>>(64, 0x5A);
  std::int64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) s.backend->publish_shared("s", message);
    for (auto& sub : subs) {
      for (int i = 0; i < kBatch; ++i) {
        auto got = sub.receiver.blocking_recv();
        if (!got.ok()) {
          state.SkipWithError("lost a message");
          return;
        }
        ++delivered;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["deliveries"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Forward)->Arg(1)->Arg(4)->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_HopLatency(benchmark::State& state) {
  Setup s;
  auto sub = std::move(s.hub->subscribe_real("BENCH", "s", s.client)).value();
  auto direct = std::move(s.client->subscribe_raw("s")).value();  // a second device stream, no hub
  const auto message = std::make_shared<const std::vector<std::uint8_t>>(64, 0x5A);
  std::vector<double> hub_us, direct_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    s.backend->publish_shared("s", message);
    (void)direct.receiver().blocking_recv();
    const auto t1 = Clock::now();
    (void)sub.receiver.blocking_recv();
    const auto t2 = Clock::now();
    direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    hub_us.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
  }
  state.counters["hub_p50_us"] = percentile(hub_us, 0.50);
  state.counters["hub_p99_us"] = percentile(hub_us, 0.99);
  state.counters["direct_p50_us"] = percentile(direct_us, 0.50);
  state.counters["direct_p99_us"] = percentile(direct_us, 0.99);
}
BENCHMARK(BM_HopLatency)->Iterations(20000)->UseRealTime();

}  // namespace
