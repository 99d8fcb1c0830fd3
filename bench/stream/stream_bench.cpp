// Receiving and decoding through a typed stream: the link broadcasts one
// shared postcard payload per message, the stream takes it and decodes it.
// Per message: one broadcast send, one receive, one decode. Targets: at
// least 1,000,000 ImuData per second on one core, at most 5 µs per tactile
// frame (744 f32).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "kivo_client/stream/typed_stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"

namespace {

namespace rt = kivo::rt;
namespace schemas = kivo_core::schemas;
using namespace kivo_client::stream;

schemas::TactileFrame tactile_frame() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pressure(0.0f, 40.0f);
  schemas::TactileFrame f{{123456, 1700000000123456ull, "tactile"}, {}};
  f.data.resize(24 * 31);
  for (auto& v : f.data) v = pressure(rng);
  return f;
}

schemas::ImuData imu_data() {
  schemas::ImuData d;
  d.header = {98765, 1700000000123456ull, "imu_index"};
  d.orientation = {0.01, -0.7, 0.02, 0.71};
  d.angular_velocity = {0.1, -0.25, 3.5};
  d.linear_acceleration = {0.3, 9.79, -0.12};
  for (int i = 0; i < 9; ++i) {
    d.orientation_covariance[i] = i % 4 == 0 ? 1e-4 : 0.0;
    d.angular_velocity_covariance[i] = i % 4 == 0 ? 2e-5 : 0.0;
    d.linear_acceleration_covariance[i] = i % 4 == 0 ? 3e-3 : 0.0;
  }
  return d;
}

// A stream on a channel of 1024 messages, as the link opens them.
template <class T>
struct Fixture {
  explicit Fixture(const T& value)
      : payload(std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(value))) {
    auto [t, r] = rt::broadcast::channel<SharedBytes>(1024);
    auto [ct, cr] = rt::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
    tx.emplace(std::move(t));
    cancel_rx.emplace(std::move(cr));
    stream.emplace(std::move(r), std::move(ct), 1, DataFormat::Postcard);
  }
  SharedBytes payload;
  std::optional<StreamSender> tx;
  std::optional<CancelReceiver> cancel_rx;
  std::optional<Stream<T>> stream;
};

// try_recv: the reader polls without waiting.
template <class T>
void try_recv_bench(benchmark::State& state, const T& value) {
  Fixture<T> f(value);
  for (auto _ : state) {
    (void)f.tx->send(f.payload);
    auto v = f.stream->try_recv();
    if (!v.ok()) return state.SkipWithError("receive failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.payload->size()));
}

// recv: the waiting receive, driven to completion on the calling thread.
template <class T>
void recv_bench(benchmark::State& state, const T& value) {
  Fixture<T> f(value);
  for (auto _ : state) {
    (void)f.tx->send(f.payload);
    auto v = rt::wait_blocking(f.stream->recv());
    if (!v.ok() || !v->ok()) return state.SkipWithError("receive failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.payload->size()));
}

void BM_StreamTryRecvImuData(benchmark::State& state) { try_recv_bench(state, imu_data()); }
void BM_StreamRecvImuData(benchmark::State& state) { recv_bench(state, imu_data()); }
void BM_StreamTryRecvTactileFrame(benchmark::State& state) { try_recv_bench(state, tactile_frame()); }
void BM_StreamRecvTactileFrame(benchmark::State& state) { recv_bench(state, tactile_frame()); }

BENCHMARK(BM_StreamTryRecvImuData);
BENCHMARK(BM_StreamRecvImuData);
BENCHMARK(BM_StreamTryRecvTactileFrame);
BENCHMARK(BM_StreamRecvTactileFrame);

}  // namespace
