// The realtime joint controller against FakeHand (in process): the caller's
// cost of set_target_position (one 96-byte PDO frame written, no reply) and of
// actual_position (a copy of the link's latest feedback), and a host control
// loop at 1 kHz on absolute deadlines (clock_nanosleep) calling both for 10 s
// while the hand streams read_id 2 feedback at 1 kHz: the loop's wake-up
// deviation from its deadlines and the age of the feedback it reads, beside
// the same loop with nothing in it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand_testing/fake_hand.hpp"

namespace {

using namespace kivo_hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rig {
  std::shared_ptr<testing::FakeHand> hand = std::make_shared<testing::FakeHand>();
  std::unique_ptr<HandSession> session;
  std::shared_ptr<RealtimeController> controller;

  Rig() {
    hand->load_dictionary();
    session = std::move(HandSession::open_on(hand)).value();
    controller = std::move(session->attach_realtime(1000.0)).value();
  }
  ~Rig() {
    hand->stop_pdo_stream();
    controller.reset();
    session->detach_realtime();
    (void)session->close();
  }
};

// Percentile of `v` (sorted in place), in microseconds.
double percentile_us(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void BM_SetTargetPosition(benchmark::State& state) {
  Rig rig;
  JointValues targets{};
  std::vector<double> costs;
  costs.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    targets[0] += 1e-6;
    const auto t = Clock::now();
    auto r = rig.controller->set_target_position(targets);
    costs.push_back(us_since(t));
    if (!r.ok()) state.SkipWithError("set_target_position failed");
  }
  state.counters["p50_us"] = percentile_us(costs, 0.50);
  state.counters["p99_us"] = percentile_us(costs, 0.99);
}
BENCHMARK(BM_SetTargetPosition)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ActualPosition(benchmark::State& state) {
  Rig rig;
  rig.hand->start_pdo_stream(kPdoReadPositionEffortFaults, 1ms);
  for (auto _ : state) {
    auto p = rig.controller->actual_position();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ActualPosition);

// Waits for each of 10,000 absolute 1 ms deadlines and records how late it
// woke, then calls `body` once per period.
template <class Body>
std::vector<double> run_1khz_loop(Body&& body) {
  std::vector<double> deviation;
  deviation.reserve(10000);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (int i = 0; i < 10000; ++i) {
    deadline.tv_nsec += 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_nsec -= 1'000'000'000;
      ++deadline.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    deviation.push_back(
        static_cast<double>((now.tv_sec - deadline.tv_sec) * 1'000'000'000LL + (now.tv_nsec - deadline.tv_nsec)) /
        1000.0);
    body();
  }
  return deviation;
}

void report_deviation(benchmark::State& state, std::vector<double>& deviation) {
  state.counters["period_dev_p50_us"] = percentile_us(deviation, 0.50);
  state.counters["period_dev_p99_us"] = percentile_us(deviation, 0.99);
  state.counters["period_dev_max_us"] = percentile_us(deviation, 1.0);
}

void BM_HostLoop1kHz10s(benchmark::State& state) {
  Rig rig;
  rig.hand->number_frames(true);
  rig.hand->start_pdo_stream(kPdoReadPositionEffortFaults, 1ms);
  std::vector<double> deviation, age;
  for (auto _ : state) {
    JointValues targets{};
    deviation = run_1khz_loop([&] {
      const auto positions = rig.controller->actual_position();
      const auto frame = static_cast<std::size_t>(std::llround(positions[0] * COUNTS_PER_RADIAN));
      if (positions[0] != 0.0) {
        if (const auto queued = rig.hand->frame_queued_at(frame)) age.push_back(us_since(*queued));
      }
      targets[1] = positions[1];
      if (!rig.controller->set_target_position(targets).ok()) state.SkipWithError("set_target_position failed");
    });
  }
  report_deviation(state, deviation);
  state.counters["feedback_age_p50_us"] = percentile_us(age, 0.50);
  state.counters["feedback_age_p99_us"] = percentile_us(age, 0.99);
  state.counters["feedback_age_max_us"] = percentile_us(age, 1.0);
}
BENCHMARK(BM_HostLoop1kHz10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Reference: the same deadline loop with nothing in it and no hand streaming,
// the machine's own wake-up deviation.
void BM_BareLoop1kHz10s(benchmark::State& state) {
  std::vector<double> deviation;
  for (auto _ : state) deviation = run_1khz_loop([] {});
  report_deviation(state, deviation);
}
BENCHMARK(BM_BareLoop1kHz10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
