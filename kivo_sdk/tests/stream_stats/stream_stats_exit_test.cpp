// The process's stream statistics at exit: a device task that still runs on a
// kept runtime once the static objects are being destroyed (a comm-diag
// poll, a stream's receive loop) reads and updates the registry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace {

kivo::rt::Runtime* stats_runtime = nullptr;

// 0 when the registry still holds the record made before exit and takes new ones.
int update_the_registry() {
  auto& registry = kivo_sdk::StreamStatsRegistry::global();
  registry.record_lagged("EXIT-DEV", "imu", 2);
  registry.record_lagged("EXIT-DEV", "tactile", 1);
  const auto totals = registry.device_totals("EXIT-DEV");
  return totals.lagged == 5 ? 0 : 6;
}

// Registered after the kept runtime's exit handler and before the registry
// is first made: it runs after the static objects made later are destroyed
// and before the runtime's workers stop.
void update_the_registry_on_a_worker() {
  auto job = stats_runtime->spawn_blocking([] { return update_the_registry(); });
  auto waited = kivo::rt::wait_blocking(job);
  if (!waited.ok() || !waited.value().ok()) std::_Exit(5);
  if (const int code = waited.value().value(); code != 0) std::_Exit(code);
}

TEST(StreamStatsExit, AWorkerUpdatesTheRegistryDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto built = kivo::rt::Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 1});
        if (!built.ok()) std::_Exit(4);
        stats_runtime = &kivo::rt::keep_until_exit(std::move(built).value());
        if (std::atexit(update_the_registry_on_a_worker) != 0) std::_Exit(4);
        kivo_sdk::StreamStatsRegistry::global().record_lagged("EXIT-DEV", "imu", 2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
