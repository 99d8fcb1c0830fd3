// A device stream of 200-byte messages forwarded by the device bridge.
//
//   BM_BridgeToAnotherProcess  the emulator sends bursts of messages; they go
//                              over the native link, through the bridge's
//                              forwarder and publisher to a zn-peer child
//                              linked over TCP on 127.0.0.1, which counts them:
//                              messages per second end to end
//   BM_BridgeAddedLatency      one message at a time, read both by a direct
//                              raw subscription and by a subscriber of a
//                              second session through the bridge; p50/p99 of
//                              the bridged arrival minus the direct one, and
//                              the bridge threads' runs per message
//   BM_BridgeGetVsDirect       a GET of a 32-byte value, in blocks alternated
//                              in one run: from a zn-peer child linked over
//                              TCP on 127.0.0.1 through the bridge (timed in
//                              the child), and direct over the native link
//                              from this process; p50/p99 of each, the added
//                              p50/p99 (bridged minus direct), and the thread
//                              runs per GET of this process (all its threads,
//                              the emulator's among them; the child's are not
//                              counted) and of the bridge's threads alone;
//                              five repetitions, each with its own figures.
//                              KIVO_BENCH_RUNS_BY_THREAD=1 prints the runs
//                              per GET of each thread name to stderr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_client/bridge/device_bridge.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/emulator_options.hpp"
#include "kivo_testing/zenoh/peer_process.hpp"
#include "kivo_zenoh/session.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace kivo_client;
namespace zn = kivo::zenoh;
namespace rt = kivo::rt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProfile = R"({
  "name": "bench", "serial_number": "BRBENCH1", "model": "bench", "device_type": 254, "firmware": "1.0.0",
  "resources": [{"path": "stream", "access": ["sub"], "schema_id": "0x0000",
                 "stream": {"rate_hz": 0, "payload_size": 200, "pattern": "counter"}},
                {"path": "value", "access": ["get"], "schema_id": "0x0000",
                 "value_hex": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}]})";
constexpr const char* kKey = "kivo/BRBENCH1/stream";
constexpr const char* kValueKey = "kivo/BRBENCH1/value";
constexpr const char* kBridgeThreads = "kivo-bridge";

template <class T, class E>
T must(kivo::Result<T, E> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

rt::Task<void> join(rt::JoinHandle<void> h) {
  auto ended = co_await h;
  (void)ended;
}

// The emulator, a negotiated device and its bridge on a session that listens
// on a loopback port (and does not scout).
struct Bridged {
  explicit Bridged(int port) {
    auto o = kivo_testing::emulator_options(must(kivo_devsim::parse_profile(kProfile)));
    o.record_limit = 16;
    sim = must(kivo_devsim::Device::start(std::move(o)));
    device::ConnectOptions options;
    options.auto_time_sync_interval.reset();
    auto connection = must(device::ProtocolConnection::connect_udp(sim->udp_endpoint(), std::nullopt, options));
    DeviceIdentity id;
    id.name = "bench";
    id.device_info = connection.device_info();
    id.serial_number = id.device_info ? id.device_info->serial_number : "BRBENCH1";
    device = ClientDevice::create(DeviceBackend::native(std::move(connection)), std::move(id));
    if (!capability::negotiate_capabilities(device).ok()) std::abort();

    zn::Config cfg;
    const std::string listen =
        port ? zn::json5_quote_list(std::vector<std::string>{zn::testing::loopback_endpoint(port)}) : "[]";
    must(cfg.insert_json5("listen/endpoints", listen));
    must(cfg.insert_json5("scouting/multicast/enabled", "false"));
    session = std::make_shared<zn::Session>(must(zn::Session::open(cfg)));
    auto started = must(runtime.block_on(bridge::DeviceBridge::spawn_on(device, session)));
    bridge.emplace(must(std::move(started)));
  }
  ~Bridged() {
    bridge->shutdown.stop();
    (void)runtime.block_on(join(std::move(bridge->task)));
    (void)session->close();
  }

  rt::Runtime runtime = must(rt::Runtime::multi_thread({.thread_name = "bench", .worker_threads = 1}));
  std::unique_ptr<kivo_devsim::Device> sim;
  std::shared_ptr<ClientDevice> device;
  std::shared_ptr<zn::Session> session;
  std::optional<bridge::DeviceBridge> bridge;
};

std::uint64_t counted(zn::testing::PeerProcess& peer) {
  const auto reply = peer.command(std::string("counted ") + kKey);
  return std::stoull(reply.substr(std::string("counted ").size()));
}

void BM_BridgeToAnotherProcess(benchmark::State& state) {
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  const int port = zn::testing::free_port();
  Bridged b(port);
  zn::testing::PeerProcess peer({"--connect", zn::testing::loopback_endpoint(port)});
  if (!peer.ready()) return state.SkipWithError("zn-peer did not start");
  if (peer.command(std::string("count ") + kKey) != "ok") return state.SkipWithError("count refused");
  // The bridge subscribes the device once the peer's subscriber is seen.
  const auto deadline = Clock::now() + 10s;
  while (b.sim->streams().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (b.sim->streams().empty()) return state.SkipWithError("the bridge did not subscribe");

  std::uint64_t expected = counted(peer), lost = 0;
  for (auto _ : state) {
    if (!b.sim->burst("stream", burst).ok()) return state.SkipWithError("burst refused");
    expected += burst;
    const auto until = Clock::now() + 5s;
    std::uint64_t n = 0;
    while ((n = counted(peer)) < expected && Clock::now() < until) std::this_thread::sleep_for(200us);
    if (n < expected) {  // lost on the way (UDP overflow): counted, not waited for
      lost += expected - n;
      expected = n;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_BridgeToAnotherProcess)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arrival instants by message counter, filled by a reader.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<Clock::time_point>> at = std::vector<std::optional<Clock::time_point>>(1 << 16);
  void mark(std::span<const std::uint8_t> payload) {
    const auto now = Clock::now();
    const auto counter = kivo_devsim::message_counter(payload);
    if (!counter) return;
    {
      std::lock_guard lk(m);
      at[*counter % at.size()] = now;
    }
    cv.notify_all();
  }
  std::optional<Clock::time_point> wait(std::uint32_t counter) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 2s, [&] { return at[counter % at.size()].has_value(); });
    auto v = at[counter % at.size()];
    at[counter % at.size()].reset();
    return v;
  }
};

void BM_BridgeAddedLatency(benchmark::State& state) {
  Bridged b(0);
  auto remote = must(zn::Session::open([] {
    zn::Config c;
    must(c.insert_json5("listen/endpoints", "[]"));
    must(c.insert_json5("scouting/multicast/enabled", "false"));
    return c;
  }()));
  Arrivals direct, bridged;
  auto sub = must(remote.declare_subscriber(kKey, [&](const zn::Sample& s) { bridged.mark(s.payload.span()); }));
  auto raw = must(b.device->subscribe_raw("stream"));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto next = raw.receiver().blocking_recv();
      if (!next.ok()) {
        if (next.error().is_closed()) return;
        continue;
      }
      direct.mark(*next.value());
    }
  });
  const auto deadline = Clock::now() + 10s;
  while (b.sim->streams().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // the bridge's own subscription joins the device stream

  std::vector<double> added;
  std::uint32_t counter = 0;
  const auto runs0 = kivo_bench::thread_samples();
  for (auto _ : state) {
    if (!b.sim->burst("stream", 1).ok()) return state.SkipWithError("burst refused");
    auto d = direct.wait(counter);
    auto z = bridged.wait(counter);
    ++counter;
    if (d && z) added.push_back(std::chrono::duration<double, std::micro>(*z - *d).count());
  }
  const auto runs = kivo_bench::runs_by_name(runs0, kivo_bench::thread_samples());
  stop = true;
  (void)b.sim->burst("stream", 1);  // wakes the reader
  reader.join();
  if (added.empty()) return state.SkipWithError("no message arrived on both paths");
  std::sort(added.begin(), added.end());
  state.counters["added_p50_us"] = added[added.size() / 2];
  state.counters["added_p99_us"] = added[std::min(added.size() - 1, added.size() * 99 / 100)];
  state.counters["missed"] = static_cast<double>(state.iterations() - added.size());
  state.counters["bridge_runs"] =
      static_cast<double>(kivo_bench::runs_of(runs, kBridgeThreads)) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeAddedLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A block of `n` GETs from the child through the bridge: each GET's
// microseconds, empty unless all of them got their value.
std::vector<double> bridged_gets(zn::testing::PeerProcess& peer, std::size_t n) {
  peer.send(std::string("timed-get ") + kValueKey + " " + std::to_string(n));
  const auto line = peer.take_prefix("timed ", 30s);
  if (!line) return {};
  std::istringstream in(line->text.substr(std::string("timed ").size()));
  std::size_t ok = 0;
  in >> ok;
  std::vector<double> us;
  for (double t = 0; in >> t;) us.push_back(t);
  if (ok != n || us.size() != n) return {};
  return us;
}

void BM_BridgeGetVsDirect(benchmark::State& state) {
  constexpr std::size_t kBlock = 100;
  const int port = zn::testing::free_port();
  Bridged b(port);
  zn::testing::PeerProcess peer({"--connect", zn::testing::loopback_endpoint(port)});
  if (!peer.ready()) return state.SkipWithError("zn-peer did not start");
  // The child learns the bridge's queryable once linked.
  const auto deadline = Clock::now() + 10s;
  while (bridged_gets(peer, 1).empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (bridged_gets(peer, kBlock).empty()) return state.SkipWithError("no GET through the bridge");

  std::vector<double> direct_us, bridge_us;
  std::map<std::string, std::uint64_t> direct_runs, bridge_runs;
  bool bridge_turn = false;
  for (auto _ : state) {
    const auto before = kivo_bench::thread_samples();
    if (bridge_turn) {
      auto block = bridged_gets(peer, kBlock);
      if (block.empty()) return state.SkipWithError("a GET through the bridge failed");
      bridge_us.insert(bridge_us.end(), block.begin(), block.end());
    } else {
      for (std::size_t i = 0; i < kBlock; ++i) {
        const auto t0 = Clock::now();
        auto got = b.device->get("value");
        const auto t1 = Clock::now();
        if (!got.ok()) return state.SkipWithError("a direct GET failed");
        direct_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
    for (const auto& [name, runs] : kivo_bench::runs_by_name(before, kivo_bench::thread_samples()))
      (bridge_turn ? bridge_runs : direct_runs)[name] += runs;
    bridge_turn = !bridge_turn;
  }
  const auto per_get = [](std::uint64_t runs, const std::vector<double>& gets) {
    return gets.empty() ? 0.0 : static_cast<double>(runs) / static_cast<double>(gets.size());
  };
  state.counters["direct_p50_us"] = percentile(direct_us, 0.50);
  state.counters["direct_p99_us"] = percentile(direct_us, 0.99);
  state.counters["bridge_p50_us"] = percentile(bridge_us, 0.50);
  state.counters["bridge_p99_us"] = percentile(bridge_us, 0.99);
  state.counters["added_p50_us"] = percentile(bridge_us, 0.50) - percentile(direct_us, 0.50);
  state.counters["added_p99_us"] = percentile(bridge_us, 0.99) - percentile(direct_us, 0.99);
  state.counters["direct_runs"] = per_get(kivo_bench::runs_of(direct_runs), direct_us);
  state.counters["bridge_runs"] = per_get(kivo_bench::runs_of(bridge_runs), bridge_us);
  state.counters["bridge_thr_runs"] = per_get(kivo_bench::runs_of(bridge_runs, kBridgeThreads), bridge_us);
  if (std::getenv("KIVO_BENCH_RUNS_BY_THREAD")) {
    for (const auto* side : {"direct", "bridge"}) {
      const bool bridged = side[0] == 'b';
      for (const auto& [name, runs] : bridged ? bridge_runs : direct_runs)
        if (runs)
          std::fprintf(stderr, "%s %-16s %.2f\n", side, name.c_str(), per_get(runs, bridged ? bridge_us : direct_us));
    }
  }
}
// Each repetition reports its own p99s; the "max" row is the worst of them.
BENCHMARK(BM_BridgeGetVsDirect)
    ->Iterations(40)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
