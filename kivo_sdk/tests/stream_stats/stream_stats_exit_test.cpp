// The process's stream statistics at exit: a device task that still runs on a
// kept runtime once the static objects are being destroyed (a comm-diag
// poll, a stream's receive loop) reads and updates the registry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/exit_worker.hpp"

namespace {

// 0 when the registry still holds the record made before exit and takes new ones.
int update_the_registry() {
  auto& registry = kivo_sdk::stream_stats::StreamStatsRegistry::global();
  registry.record_lagged("EXIT-DEV", "imu", 2);
  registry.record_lagged("EXIT-DEV", "tactile", 1);
  const auto totals = registry.device_totals("EXIT-DEV");
  return totals.lagged == 5 ? 0 : 6;
}

TEST(StreamStatsExit, AWorkerUpdatesTheRegistryDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before the registry is first made.
        kivo_testing::check_on_a_kept_worker_at_exit(update_the_registry);
        kivo_sdk::stream_stats::StreamStatsRegistry::global().record_lagged("EXIT-DEV", "imu", 2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
