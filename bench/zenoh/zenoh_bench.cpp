// Samples of 1.5 kB between two processes linked over TCP on 127.0.0.1: this
// process publishes, a zn-peer child counts them (throughput) or puts each one
// back (round trip). The in-process round trip is the baseline that the link
// adds to.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kivo_zenoh/zenoh.hpp"
#include "peer_process.hpp"

namespace {

using namespace kivo::zenoh;
using namespace kivo::zenoh::testing;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 1500;

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

Bytes payload() { return Bytes(std::vector<std::uint8_t>(kPayload, 0x5a)); }

// This process's session listening on a loopback port, and a zn-peer connected to it.
struct Pair {
  Pair() {
    const int port = free_port();
    Config cfg;
    must(cfg.insert_json5("listen/endpoints", json5_quote_list(std::vector<std::string>{loopback_endpoint(port)})));
    must(cfg.insert_json5("scouting/multicast/enabled", "false"));
    local = must(Session::open(cfg));
    peer = std::make_unique<PeerProcess>(std::vector<std::string>{"--connect", loopback_endpoint(port)});
    if (!peer->ready()) throw std::runtime_error(peer->first_line());
  }
  // Waits until a subscriber of the peer matches `pub`.
  static void await_match(const Publisher& pub) {
    while (!must(pub.matching_status()).matching) std::this_thread::sleep_for(1ms);
  }
  std::optional<Session> local;
  std::unique_ptr<PeerProcess> peer;
};

// Samples per second from this process to the other, counted there in order.
void BM_SamplesToAnotherProcess(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  Pair pair;
  if (pair.peer->command("count zn/bench/tp") != "ok") return state.SkipWithError("count refused");
  auto pub = must(pair.local->declare_publisher("zn/bench/tp"));
  Pair::await_match(pub);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < batch; ++i, ++sent) {
      std::vector<std::uint8_t> v(kPayload, 0x5a);
      for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(sent >> (8 * k));
      if (!pub.put(Bytes(std::move(v))).ok()) return state.SkipWithError("put failed");
    }
    const std::string want = "counted " + std::to_string(sent) + " inorder";
    while (pair.peer->command("counted zn/bench/tp") != want) std::this_thread::sleep_for(200us);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kPayload));
  (void)pair.peer->quit();
}
BENCHMARK(BM_SamplesToAnotherProcess)->Arg(10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// One sample there and back: the zn-peer puts each sample it receives back.
void BM_RoundTripToAnotherProcess(benchmark::State& state) {
  Pair pair;
  if (pair.peer->command("echo zn/bench/ping zn/bench/pong") != "ok") return state.SkipWithError("echo refused");
  auto back = must(pair.local->declare_subscriber("zn/bench/pong"));
  auto pub = must(pair.local->declare_publisher("zn/bench/ping"));
  Pair::await_match(pub);
  const Bytes p = payload();
  for (int i = 0; i < 100; ++i) {  // warm-up, and the peer's publisher declared on its side
    (void)pub.put(p);
    (void)back.receiver().recv_for(5s);
  }
  for (auto _ : state) {
    if (!pub.put(p).ok()) return state.SkipWithError("put failed");
    if (!back.receiver().recv_for(5s)) return state.SkipWithError("no echo");
  }
  (void)pair.peer->quit();
}
BENCHMARK(BM_RoundTripToAnotherProcess)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same round trip between two sessions of this process.
void BM_RoundTripInProcess(benchmark::State& state) {
  Config cfg;
  must(cfg.insert_json5("listen/endpoints", "[]"));
  must(cfg.insert_json5("scouting/multicast/enabled", "false"));
  Session a = must(Session::open(cfg));
  Session b = must(Session::open(cfg));
  auto echo = must(b.declare_subscriber("zn/bench/ping", [b](const Sample& s) { (void)b.put("zn/bench/pong", s.payload); }));
  auto back = must(a.declare_subscriber("zn/bench/pong"));
  const Bytes p = payload();
  for (auto _ : state) {
    if (!a.put("zn/bench/ping", p).ok()) return state.SkipWithError("put failed");
    if (!back.receiver().recv_for(5s)) return state.SkipWithError("no echo");
  }
}
BENCHMARK(BM_RoundTripInProcess)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
