// The data side of tests/reference/check_trackers_numpy.py: with
// KIVO_RECORDING_REFERENCE_OUT set, writes generated log-time sequences of a
// channel (regular, irregular, with gaps and out-of-order times) with their
// expected rates, and what the channel tracker makes of them after every
// message: its window, drops, rate and jitter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "kivo_recording/encoder/channel_tracker.hpp"

namespace kivo_recording {
namespace tracker_reference_test {

TEST(ChannelTrackerReference, WriteCases) {
  const char* out = std::getenv("KIVO_RECORDING_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by the scripts under tests/reference/";
  std::mt19937_64 rng(74);
  nlohmann::json cases = nlohmann::json::array();
  const std::uint32_t rates[] = {0, 1, 7, 100, 333, 1000};
  for (int n = 0; n < 36; ++n) {
    const std::uint32_t rate = rates[n % 6];
    const double interval_ns = 1e9 / (rate == 0 ? 50.0 : rate);
    std::normal_distribution<double> spread(0.0, interval_ns * (0.05 + 0.1 * (n % 3)));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    ChannelTracker tracker(rate);
    std::uint64_t t = 1'700'000'000'000'000'000ull + rng() % 1'000'000'000ull;
    nlohmann::json steps = nlohmann::json::array();
    const int count = 200 + static_cast<int>(rng() % 800);
    for (int i = 0; i < count; ++i) {
      double step = interval_ns + spread(rng);
      const double r = u(rng);
      if (r < 0.03) step *= 2.0 + 20.0 * u(rng);  // a gap
      if (r > 0.99) step = -interval_ns;          // a time from before
      const auto signed_step = static_cast<std::int64_t>(step);
      t = static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + signed_step);
      tracker.record(t);
      steps.push_back({{"t", std::to_string(t)},
                       {"drops", tracker.drops()},
                       {"frames", tracker.frames()},
                       {"window", tracker.window().size()},
                       {"rate_hz", tracker.rate_hz()},
                       {"jitter_us", tracker.jitter_us()}});
    }
    cases.push_back({{"expected_rate_hz", rate}, {"steps", steps}});
  }
  std::ofstream(out) << cases.dump();
}

}  // namespace tracker_reference_test
}  // namespace kivo_recording
