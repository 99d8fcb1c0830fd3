// One build of the five finger reachability planes of a built-in hand model
// (a parse of the URDF text, the structure check and the sweep of 6,480 thumb
// and 4 x 900 finger poses).
#include <benchmark/benchmark.h>

#include "kivo_sdk/algorithms/reachability.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

namespace {

void BM_ReachPlanesFromUrdf(benchmark::State& state) {
  const auto side = state.range(0) ? kivo_sdk::Handedness::Right : kivo_sdk::Handedness::Left;
  const std::string_view urdf = kivo_sdk::devices::kivo_glove::model::builtin_hand_urdf(side);
  for (auto _ : state) {
    auto planes = kivo_sdk::algorithms::reachability_planes_from_urdf(urdf, side);
    benchmark::DoNotOptimize(planes);
  }
}
BENCHMARK(BM_ReachPlanesFromUrdf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
