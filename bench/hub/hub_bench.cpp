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
//   BM_HopVsHandOff         one message at a time, blocks of the hub hop
//                           alternated with blocks of the same hop through a
//                           plain condition-variable hand-off (a thread that
//                           waits on a mutex-guarded queue and passes the
//                           message on to the reader's queue): p50/p99 of
//                           each, their ratio, and how often per message the
//                           forwarding threads (and all threads of the
//                           process) were put on a CPU, from
//                           /proc/self/task/*/schedstat
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "thread_cpu.hpp"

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
  std::shared_ptr<hub::Hub> hub =
      hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  std::shared_ptr<testing::StreamBackend> backend = std::make_shared<testing::StreamBackend>();
  std::shared_ptr<kivo_client::ClientDevice> client = testing::stream_client(backend, {sub_entry("s")}, "BENCH");
  Setup() { hub->register_device("BENCH", 0, kivo_sdk::params::SdkParamStore::unbound("BENCH", 0)); }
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

using Message = std::shared_ptr<const std::vector<std::uint8_t>>;

// A mutex-guarded queue whose reader waits on a condition variable.
class HandOffQueue {
 public:
  void push(Message m) {
    {
      std::lock_guard lk(m_);
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<Message> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool closed_ = false;
};

void BM_HopVsHandOff(benchmark::State& state) {
  constexpr int kBlock = 500;
  Setup s;
  auto sub = std::move(s.hub->subscribe_real("BENCH", "s", s.client)).value();
  HandOffQueue to_forwarder, to_reader;
  std::thread forwarder([&] {
    pthread_setname_np(pthread_self(), "handoff-fwd");
    while (auto m = to_forwarder.pop()) to_reader.push(std::move(*m));
    to_reader.close();
  });
  const auto message = std::make_shared<const std::vector<std::uint8_t>>(64, 0x5A);
  std::vector<double> hub_us, plain_us;
  std::uint64_t hub_workers = 0, hub_all = 0, plain_forwarder = 0, plain_all = 0, hub_n = 0, plain_n = 0;
  bool hub_turn = true;  // the hub workers by their name as the system keeps it (15 bytes)
  for (auto _ : state) {
    const auto before = kivo_bench::thread_samples();
    for (int i = 0; i < kBlock; ++i) {
      const auto t0 = Clock::now();
      if (hub_turn) {
        s.backend->publish_shared("s", message);
        if (!sub.receiver.blocking_recv().ok()) {
          state.SkipWithError("lost a message");
          break;
        }
      } else {
        to_forwarder.push(message);
        (void)to_reader.pop();
      }
      const auto t1 = Clock::now();
      (hub_turn ? hub_us : plain_us).push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const auto runs = kivo_bench::runs_by_name(before, kivo_bench::thread_samples());
    const std::uint64_t forwarding = kivo_bench::runs_of(runs, hub_turn ? "subscription-hu" : "handoff-fwd");
    if (hub_turn) {
      hub_workers += forwarding;
      hub_all += kivo_bench::runs_of(runs);
      hub_n += kBlock;
    } else {
      plain_forwarder += forwarding;
      plain_all += kivo_bench::runs_of(runs);
      plain_n += kBlock;
    }
    hub_turn = !hub_turn;
  }
  to_forwarder.close();
  forwarder.join();
  const auto per = [](std::uint64_t runs, std::uint64_t n) { return n ? static_cast<double>(runs) / n : 0.0; };
  state.counters["hub_p50_us"] = percentile(hub_us, 0.50);
  state.counters["hub_p99_us"] = percentile(hub_us, 0.99);
  state.counters["plain_p50_us"] = percentile(plain_us, 0.50);
  state.counters["plain_p99_us"] = percentile(plain_us, 0.99);
  state.counters["p50_ratio"] = percentile(hub_us, 0.50) / std::max(1e-9, percentile(plain_us, 0.50));
  state.counters["hub_fwd_runs"] = per(hub_workers, hub_n);
  state.counters["hub_all_runs"] = per(hub_all, hub_n);
  state.counters["plain_fwd_runs"] = per(plain_forwarder, plain_n);
  state.counters["plain_all_runs"] = per(plain_all, plain_n);
}
BENCHMARK(BM_HopVsHandOff)->Iterations(40)->UseRealTime();

}  // namespace
