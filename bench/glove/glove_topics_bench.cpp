// One message of the glove's computed IMU and frame topics as their handler
// tasks make it: imu_data (decode the raw sample, one filter step, encode)
// and tf (decode the palm sample, read the two offset parameters, the
// transform, encode); beside them the decode and encode alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/tf.hpp"

namespace {

using kivo_core::codec::decode_postcard;
using kivo_core::codec::encode_postcard;
using kivo_core::schemas::ImuData;
namespace handlers = kivo_sdk::devices::kivo_glove::handlers;

std::vector<std::uint8_t> raw_sample(std::uint64_t t_us) {
  ImuData d{};
  d.header = {1, t_us, "imu_palm"};
  d.angular_velocity = {0.1, -0.25, 0.5};
  d.linear_acceleration = {0.3, 9.79, -0.12};
  d.orientation = {0, 0, 0, 1};
  return encode_postcard(d);
}

void BM_ImuDataCodecOnly(benchmark::State& state) {
  const auto bytes = raw_sample(1000);
  for (auto _ : state) {
    auto in = decode_postcard<ImuData>(bytes);
    auto out = encode_postcard(in.value());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ImuDataCodecOnly);

void BM_ImuDataMessage(benchmark::State& state) {
  // Consecutive timestamps 10 ms apart, so that every step integrates and
  // corrects.
  std::vector<std::vector<std::uint8_t>> samples;
  for (int i = 0; i < 1024; ++i) samples.push_back(raw_sample(1000 + 10'000ull * i));
  kivo_sdk::algorithms::ImuComplementaryFilter filter(handlers::imu_fusion::kAlpha);
  std::size_t i = 0;
  for (auto _ : state) {
    auto in = decode_postcard<ImuData>(samples[i++ % samples.size()]);
    auto out = encode_postcard(handlers::imu_fusion::fuse(filter, in.value()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ImuDataMessage);

void BM_TfMessage(benchmark::State& state) {
  auto store = kivo_sdk::params::SdkParamStore::unbound("BENCH", 1);
  (void)store->set(handlers::tf::kRpyKey, toml::array{0.0, 0.0, 90.0});
  ImuData palm{};
  palm.header = {1, 1000, "imu_palm"};
  palm.orientation = {0.1, -0.2, 0.3, 0.927};
  const auto bytes = encode_postcard(palm);
  const std::string wrist = "r_wrist";
  for (auto _ : state) {
    auto in = decode_postcard<ImuData>(bytes);
    const auto position = handlers::tf::three_numbers(*store, handlers::tf::kPositionKey);
    const auto rpy = handlers::tf::three_numbers(*store, handlers::tf::kRpyKey);
    auto out =
        encode_postcard(handlers::tf::waist_to_wrist(in.value(), kivo_sdk::Handedness::Right, wrist, position, rpy));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TfMessage);

}  // namespace
