// The C layer's cost on the first-generation hand's realtime controller
// against FakeHand (in process, streaming read_id 2 feedback every
// millisecond): kivo_hand_realtime_controller_set_target_position and
// _get_actual_position, each beside the driver's own call on the same
// controller (RealtimeController::set_target_position, ::actual_position).
// The difference is what the C layer adds: the argument checks, widening
// or narrowing the 20 values, the call frame. The process's SDK manager runs
// with HOME in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hand/fake_hand_services.hpp"
#include "hand/realtime_controller.hpp"
#include "kivo_sdk_c.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo_sdk_c::testing::fake_hand_bus;

// Compares each C entry point with the driver call behind it, with all the work on one in-process
// fake hand. Each benchmark function builds its own Rig, which hangs the hand on the shared bus,
// connects, opens a controller and starts the feedback stream; the destructor takes this down
// again. A setup that fails returns early, and the benchmarks leave without measuring when they
// find ctrl null. The two set benchmarks go through run_sends, which stamps each call for
// percentiles; the two get benchmarks are timed only by the library's loop.
struct Rig {
  std::shared_ptr<kivo_hand::testing::FakeHand> hand = std::make_shared<kivo_hand::testing::FakeHand>();
  KivoDevice* dev = nullptr;
  ZuveZaveRealtimeController* ctrl = nullptr;
  std::string home;

  explicit Rig(benchmark::State& state) {
    char dir[] = "/tmp/kivo_hand_c_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
    }
    home = dir;
    // setenv copies the string, so the local array may go away while HOME keeps its value.
    setenv("HOME", dir, 1);
    kivo_sdk_c::testing::install_fake_hand_services();
    hand->load_dictionary();
    {
      std::lock_guard lock(fake_hand_bus().m);
      fake_hand_bus().hand = hand;
    }
    // The || stops at a failed connect, so the open is not tried without a device. If only the
    // open fails, dev is still set and the destructor releases it.
    if (kivo_hand_connect_sn(kivo_sdk_c::testing::kFakeHandSn, "hand_bench", &dev) != KIVO_OK ||
        kivo_hand_realtime_controller_open(dev, 1000.0, &ctrl) != KIVO_OK) {
      state.SkipWithError(kivo_last_error());
      return;
    }
    hand->start_pdo_stream(kivo_hand::kPdoReadPositionEffortFaults, 1ms);
  }
  // Also runs after an early return in the constructor, when dev or home may be unset. The stream
  // stops first, and the controller closes before its device goes.
  ~Rig() {
    hand->stop_pdo_stream();
    kivo_hand_realtime_controller_close(ctrl);
    if (dev != nullptr) {
      (void)kivo_dev_disconnect(dev);
      kivo_dev_release(dev);
    }
    {
      std::lock_guard lock(fake_hand_bus().m);
      fake_hand_bus().hand.reset();
    }
    std::error_code ec;
    // The error_code overload reports filesystem errors in ec and does not throw out of the
    // destructor.
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
  // Dereferences ctrl, so callers check it for null first.
  kivo_hand::RealtimeController& driver() const { return *ctrl->object->lease.get(); }
};

// Nearest rank, sorting the caller's vector in place: for 10 samples, p = 0.50 gives ceil(5) - 1 =
// index 4 and p = 0.99 gives ceil(9.9) - 1 = index 9.
double percentile_us(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

template <class Send>
void run_sends(benchmark::State& state, Send send) {
  std::vector<double> costs;
  // Reserved up front so that push_back does not reallocate during the timed loop.
  costs.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t = Clock::now();
    if (!send()) state.SkipWithError("send failed");
    costs.push_back(us_since(t));
  }
  state.counters["p50_us"] = percentile_us(costs, 0.50);
  state.counters["p99_us"] = percentile_us(costs, 0.99);
}

void BM_CSetTargetPosition(benchmark::State& state) {
  Rig rig(state);
  if (rig.ctrl == nullptr) return;
  float targets[20] = {};
  run_sends(state, [&] {
    // Each command differs from the one before; after 20,000 sends the first target is near 0.02.
    targets[0] += 1e-6f;
    return kivo_hand_realtime_controller_set_target_position(rig.ctrl, targets) == KIVO_OK;
  });
}
BENCHMARK(BM_CSetTargetPosition)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_DriverSetTargetPosition(benchmark::State& state) {
  Rig rig(state);
  if (rig.ctrl == nullptr) return;
  kivo_hand::JointValues targets{};
  run_sends(state, [&] {
    // The same step as in the C benchmark, so both send the same ramp.
    targets[0] += 1e-6;
    return rig.driver().set_target_position(targets).ok();
  });
}
BENCHMARK(BM_DriverSetTargetPosition)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_CGetActualPosition(benchmark::State& state) {
  Rig rig(state);
  if (rig.ctrl == nullptr) return;
  float out[20];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kivo_hand_realtime_controller_get_actual_position(rig.ctrl, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CGetActualPosition);

void BM_DriverActualPosition(benchmark::State& state) {
  Rig rig(state);
  if (rig.ctrl == nullptr) return;
  for (auto _ : state) {
    auto p = rig.driver().actual_position();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DriverActualPosition);

}  // namespace
