// A real subscription's forwarder that finds its device stream already
// overrun when it comes to drain it: the hub here runs on a runtime of its
// own with no workers, so the forwarder runs only while the test drives it
// and the device stream is filled past its capacity before its first pass.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/hub/virtual_resources.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/stream_device.hpp"

namespace kivo_sdk::hub {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_core::access::kSubscribe;

// The next message the hub forwards to `rx`; null when its channel closed.
kivo::rt::Task<SharedBytes> forwarded(StreamReceiver* rx) {
  auto next = rx->recv();
  auto got = co_await next;
  co_return got.ok() ? std::move(got).value() : nullptr;
}

std::uint16_t number_of(const SharedBytes& m) { return static_cast<std::uint16_t>((*m)[0] | (*m)[1] << 8); }

TEST(RealSubscriptionForwarder, ALagMetWhileDrainingIsCountedAndTheRestForwarded) {
  const std::string sn = "LAGFWD1";
  auto runtime = kivo::rt::Runtime::current_thread("held-hub");
  ASSERT_TRUE(runtime.ok());
  auto hub = std::make_shared<Hub>(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points,
                                   runtime->handle());
  hub->register_device(sn, device_class::kDefault, params::SdkParamStore::unbound(sn, 0));
  auto backend = std::make_shared<testing::StreamBackend>();
  auto client = testing::stream_client(backend, {testing::entry("s1", kSubscribe)}, sn);

  ScopedCapture capture(Level::Warn);
  auto sub = hub->subscribe_real(sn, "s1", client);
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  const auto before = stream_stats::stream_stats_for(sn, "s1")->lagged();
  // Far more than the device stream holds, sent before the forwarder ran.
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(backend->publish("s1", {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)}), 1);
  }

  auto first = runtime->block_on(forwarded(&sub->receiver));
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  // What the stream no longer held is counted once, and forwarding goes on
  // with the oldest message it still held.
  const std::uint64_t lost = stream_stats::stream_stats_for(sn, "s1")->lagged() - before;
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, static_cast<std::uint64_t>(kSent));
  EXPECT_EQ(number_of(*first), lost);
  EXPECT_EQ(capture->count_containing(Level::Warn, kHubLogTarget, "lagged"), 1u);
  EXPECT_TRUE(capture->contains(
      Level::Warn, kHubLogTarget,
      "Subscription 's1' on device '" + sn + "' lagged " + std::to_string(lost) + " messages; continuing"));
  auto second = runtime->block_on(forwarded(&sub->receiver));
  ASSERT_TRUE(second.ok());
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ(number_of(*second), lost + 1);
}

}  // namespace
}  // namespace kivo_sdk::hub
