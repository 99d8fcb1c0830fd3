#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/runtimes/sdk_runtime_start.hpp"

namespace kivo_sdk::runtimes {

namespace {

// A failed hub runtime is logged where the hub logs.
constexpr std::string_view kHubLogTarget = "kivo_sdk::subscription_hub";

// The hub's workers run the computed topics' handlers and forwarders and the
// tasks of the C interface's blocking calls, none of which computes for long
// (the hand solver has a pool of its own, blocking work goes to the blocking
// pool, and a worker that blocks gets a stand-in), so two are enough for
// any number of devices; one per processor only adds idle workers to wake.
constexpr std::size_t kHubWorkers = 2;

// Constant-initialised, so an install made while the program starts is
// never overwritten by this slot's own initialisation.
std::atomic<void (*)()> sdk_runtime_start{nullptr};

}  // namespace

void set_sdk_runtime_start(void (*start)()) noexcept { sdk_runtime_start.store(start, std::memory_order_release); }

kivo::rt::Handle sdk_runtime() {
  if (const auto start = sdk_runtime_start.load(std::memory_order_acquire)) start();
  return hub_runtime().handle();
}

const kivo::rt::Runtime& hub_runtime() {
  static const kivo::rt::Runtime* runtime = [] {
    auto made = kivo::rt::Runtime::multi_thread({.thread_name = "subscription-hub", .worker_threads = kHubWorkers});
    if (!made) {
      KIVO_ERROR(kHubLogTarget, "Failed to create background runtime for SubscriptionHub: {}", made.error().message);
      std::fputs("Failed to create background runtime for SubscriptionHub\n", stderr);
      std::abort();
    }
    // Lives as long as the process: never shut down (its workers stop at exit).
    return &kivo::rt::keep_until_exit(std::move(made).value());
  }();
  return *runtime;
}

RuntimeResult manager_events_runtime() {
  return kivo::rt::Runtime::multi_thread({.thread_name = "kivo-sdk-events", .worker_threads = 1});
}

RuntimeResult takeover_runtime() {
  return kivo::rt::Runtime::multi_thread({.thread_name = "kivo-takeover", .worker_threads = 1});
}

RuntimeResult tactile_collect_runtime() {
  return kivo::rt::Runtime::multi_thread({.thread_name = "tactile-collect", .worker_threads = 2});
}

}  // namespace kivo_sdk::runtimes
