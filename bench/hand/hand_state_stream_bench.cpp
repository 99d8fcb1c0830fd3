// The hand composite's implicit joint/states producer against FakeHand (PDO
// feedback every millisecond) over 10 s: frames per second and the interval
// between frames (from the frames' own timestamps), p50, p99 and max, and the
// shortest interval. Beside it, the floor: a bare thread that wakes on the
// same absolute 1 ms deadline without catch-up and does nothing else.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(10);

// Works on the gaps between neighbouring stamps, so at least two stamps are needed. A missed frame
// shows up as one long gap: stamps 0, 1000 and 3000 give gaps of 1000 and 2000.
void report(benchmark::State& state, std::vector<std::int64_t> stamps_us, double seconds) {
  std::vector<std::int64_t> gaps;
  for (std::size_t n = 1; n < stamps_us.size(); ++n) gaps.push_back(stamps_us[n] - stamps_us[n - 1]);
  if (gaps.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  std::sort(gaps.begin(), gaps.end());
  // Rounds the index down: with 10,001 sorted gaps, q = 0.99 reads index 9900.
  const auto at = [&](double q) { return static_cast<double>(gaps[static_cast<std::size_t>(q * (gaps.size() - 1))]); };
  state.counters["frames_per_s"] = static_cast<double>(stamps_us.size()) / seconds;
  state.counters["gap_p50_us"] = at(0.5);
  state.counters["gap_p99_us"] = at(0.99);
  state.counters["gap_max_us"] = static_cast<double>(gaps.back());
  state.counters["gap_min_us"] = static_cast<double>(gaps.front());
}

void BM_JointStatesProducer(benchmark::State& state) {
  auto fake = std::make_shared<kivo_hand::testing::FakeHand>();
  fake->load_dictionary();
  auto session = kivo_hand::HandSession::open_on(fake);
  if (!session) {
    state.SkipWithError("hand open failed");
    return;
  }
  fake->start_pdo_stream(1, std::chrono::milliseconds(1));
  // The composite takes over the session, so the local one must not be used after this.
  auto composite =
      kivo_sdk::devices::kivo_hand::ZuveZaveComposite::create("BENCH01", std::move(*session), std::nullopt);
  for (auto _ : state) {
    auto sub = composite->subscribe("joint/states");
    if (!sub) {
      state.SkipWithError("subscribe failed");
      break;
    }
    std::vector<std::int64_t> stamps;
    // Ten seconds at one frame per millisecond is about 10,000 stamps, so the vector should not
    // grow during the run.
    stamps.reserve(12000);
    const auto start = Clock::now();
    // The time is checked only between receives, so the run ends a little after kRun; the report
    // therefore gets the measured duration.
    while (Clock::now() - start < kRun) {
      auto got = sub->first.blocking_recv();
      if (!got) continue;  // lagged: counted as missing frames
      auto m = kivo_core::codec::decode_postcard<kivo_core::schemas::HandJointStates>(**got);
      // A frame that fails to decode leaves no stamp, which lowers the rate and widens a gap.
      if (m) stamps.push_back(static_cast<std::int64_t>(m->header.timestamp_us));
    }
    report(state, std::move(stamps), std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The composite owns the session on the fake hand, so it goes first, while the fake is still
  // streaming.
  composite.reset();
  fake->stop_pdo_stream();
}
// One iteration is a full run of kRun, and a further one would overwrite the counters.
BENCHMARK(BM_JointStatesProducer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BareDeadlineThread(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::int64_t> stamps;
    stamps.reserve(12000);
    const auto start = Clock::now();
    auto deadline = start;
    while (Clock::now() - start < kRun) {
      // Stamps use the system clock and deadlines the steady clock, so a clock adjustment would
      // show in the gaps without moving the wake-ups.
      stamps.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      // Counted from the last deadline, not from the wake-up, so small delays do not add up.
      deadline += std::chrono::milliseconds(1);
      const auto now = Clock::now();
      if (deadline > now) {
        std::this_thread::sleep_until(deadline);
      } else {
        // Missed deadlines are dropped. If the thread wakes at 6.3 ms for deadline 5, the next
        // deadline, 6, has passed and becomes 6.3: one stamp follows at once, then the thread
        // sleeps until 7.3.
        deadline = now;
      }
    }
    report(state, std::move(stamps), std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_BareDeadlineThread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
