// C interface: what the C layer adds between a frame's receipt and the host's
// callback.
//
//   BM_TypedFrame<ImuData|TactileFrame>  the typed trampoline alone: postcard
//                           decode, the C record built on the stack, the
//                           typed call and the release of its arrays (the
//                           C-layer cost per frame; time per frame)
//   BM_PumpWakeup           one frame at a time through a subscription's pump
//                           thread: from the send on the stream to the raw
//                           callback (p50/p99 in microseconds)
//   BM_PumpTypedImu         the same with the ImuData trampoline as callback
//   BM_TrampolineVsDecode/<taxels>  blocks of TactileFrame trampoline calls
//                           alternated with blocks of the C++ decode alone
//                           (decode_postcard into the catalogue message):
//                           ns per frame of each and their ratio
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk_c.h"
#include "pubsub/pump.hpp"
#include "pubsub/typed.hpp"
#include "records/decoders.hpp"

namespace {

namespace sc = kivo_core::schemas;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes imu_frame() {
  sc::ImuData m;
  m.header = {7, 1'700'000'000'000ull, "imu_palm"};
  m.orientation = {0.1, 0.2, 0.3, 0.9};
  m.angular_velocity = {0.01, 0.02, 0.03};
  m.linear_acceleration = {0.1, 0.2, 9.81};
  for (int i = 0; i < 9; ++i) m.orientation_covariance[i] = m.angular_velocity_covariance[i] = 0.001 * i;
  return kivo_core::codec::encode_postcard(m);
}

Bytes tactile_frame(std::size_t taxels) {
  sc::TactileFrame m;
  m.header = {7, 1'700'000'000'000ull, "tactile"};
  m.data.resize(taxels);
  for (std::size_t i = 0; i < taxels; ++i) m.data[i] = static_cast<float>(i) * 0.5f;
  return kivo_core::codec::encode_postcard(m);
}

template <class Rec>
void sink(std::uint8_t status, const Rec* msg, void* user) {
  auto* n = static_cast<std::uint64_t*>(user);
  if (status == 0 && msg != nullptr) ++*n;
  benchmark::DoNotOptimize(msg);
}

template <class Rec>
void run_typed(benchmark::State& state, const Bytes& frame) {
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    kivo_sdk_c::records::decode_and_call<Rec>(0, frame.data(), frame.size(), &sink<Rec>, &delivered);
  }
  if (delivered != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a frame did not decode");
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(frame.size());
}

void BM_TypedFrameImuData(benchmark::State& state) { run_typed<KivoImuData>(state, imu_frame()); }
BENCHMARK(BM_TypedFrameImuData);

void BM_TypedFrameTactileFrame(benchmark::State& state) {
  run_typed<KivoTactileFrame>(state, tactile_frame(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TypedFrameTactileFrame)->Arg(128)->Arg(1024);

void BM_TrampolineVsDecode(benchmark::State& state) {
  constexpr int kBlock = 256;
  const Bytes frame = tactile_frame(static_cast<std::size_t>(state.range(0)));
  std::uint64_t delivered = 0;
  double trampoline_ns = 0, decode_ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      kivo_sdk_c::records::decode_and_call<KivoTactileFrame>(0, frame.data(), frame.size(), &sink<KivoTactileFrame>,
                                                             &delivered);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto m = kivo_core::codec::decode_postcard<sc::TactileFrame>(std::span<const std::uint8_t>(frame));
      benchmark::DoNotOptimize(m);
    }
    const auto t2 = Clock::now();
    trampoline_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    decode_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  if (delivered != static_cast<std::uint64_t>(state.iterations()) * kBlock)
    state.SkipWithError("a frame did not decode");
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["trampoline_ns"] = trampoline_ns / n;
  state.counters["decode_ns"] = decode_ns / n;
  state.counters["ratio"] = trampoline_ns / decode_ns;
}
BENCHMARK(BM_TrampolineVsDecode)->Arg(744)->Arg(128);

void raw_cb(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void* user);
void typed_imu_cb(std::uint8_t status, const KivoImuData* msg, void* user);

// A stream of the benchmark's own feeding one subscription's pump; the
// callback marks each frame's arrival.
struct PumpRig {
  std::optional<kivo_client::stream::StreamSender> tx;
  KivoSubscription* sub = nullptr;
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::int64_t> arrived_ns{0};
  kivo_sdk_c::TypedBox<KivoImuData> box{&typed_imu_cb, this};

  explicit PumpRig(bool typed) {
    auto [s, r] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(1024);
    tx.emplace(std::move(s));
    kivo_sdk::hub::HubSubscription parts{std::move(r), nullptr, 0, kivo_sdk::hub::SubscriptionKind::Real};
    kivo_sdk_c::PumpSource source{kivo_sdk::device::UntypedSubscription("bench", "BENCH", nullptr, std::move(parts)),
                                  std::string("BENCH"), nullptr};
    auto rec = typed ? kivo_sdk_c::start_subscription("bench", std::move(source),
                                                      &kivo_sdk_c::typed_sub_trampoline<KivoImuData>, &box)
                     : kivo_sdk_c::start_subscription("bench", std::move(source), &raw_cb, this);
    if (rec) sub = kivo_sdk_c::box_handle<KivoSubscription>(std::move(rec).value());
  }
  ~PumpRig() { kivo_sub_close(sub); }
  void mark() {
    arrived_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    seen.fetch_add(1, std::memory_order_release);
  }
};

void raw_cb(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void* user) {
  if (status == 0) static_cast<PumpRig*>(user)->mark();
}

void typed_imu_cb(std::uint8_t status, const KivoImuData* msg, void* user) {
  if (status == 0 && msg != nullptr) static_cast<PumpRig*>(user)->mark();
}

// One frame at a time; the sender spins until the callback has marked it, so
// the pump thread is parked waiting when each frame is sent.
void run_pump(benchmark::State& state, PumpRig& rig, const Bytes& frame) {
  if (rig.sub == nullptr) {
    state.SkipWithError("no subscription");
    return;
  }
  const auto message = std::make_shared<const Bytes>(frame);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const std::uint64_t before = rig.seen.load(std::memory_order_acquire);
    const auto sent = Clock::now();
    (void)rig.tx->send(message);
    while (rig.seen.load(std::memory_order_acquire) == before) {
      if (Clock::now() - sent > std::chrono::seconds(5)) {
        state.SkipWithError("a frame did not arrive");
        return;
      }
    }
    const auto arrived = Clock::time_point(Clock::duration(rig.arrived_ns.load(std::memory_order_relaxed)));
    us.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

void BM_PumpWakeup(benchmark::State& state) {
  PumpRig rig(false);
  run_pump(state, rig, Bytes(64, 0x5A));
}
BENCHMARK(BM_PumpWakeup)->Iterations(20000)->UseRealTime();

void BM_PumpTypedImu(benchmark::State& state) {
  PumpRig rig(true);
  run_pump(state, rig, imu_frame());
}
BENCHMARK(BM_PumpTypedImu)->Iterations(20000)->UseRealTime();

}  // namespace
