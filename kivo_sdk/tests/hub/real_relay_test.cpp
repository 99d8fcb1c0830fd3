// A real subscription relays its device stream on the thread that sends the
// stream, so the relay itself never falls behind: a subscriber that does not
// read is the one that lags, and learns exactly what it lost. The hub here
// runs on a runtime of its own with no workers, so nothing runs unless the
// test drives it: what the subscriber finds was relayed by the sends alone.
#include <gtest/gtest.h>

#include "hub/records.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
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
using kivo::rt::broadcast::TryRecvError;
using kivo_client::stream::SharedBytes;
using kivo_core::access::kSubscribe;

std::uint16_t number_of(const SharedBytes& m) { return static_cast<std::uint16_t>((*m)[0] | (*m)[1] << 8); }

TEST(RealSubscriptionRelay, ABurstPastTheSubscribersChannelIsItsLagAloneAndTheRestFollowsInOrder) {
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
  const auto stats = stream_stats::stream_stats_for(sn, "s1");
  const auto lagged_before = stats->lagged();
  const auto received_before = stats->received();
  // Far more than the subscriber's channel holds, none of it read yet.
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(backend->publish("s1", {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)}), 1);
  }

  // The subscriber lost exactly what its channel could not hold ...
  auto first = sub->receiver.try_recv();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), (TryRecvError{TryRecvError::Kind::Lagged, kSent - kChannelCapacity}));
  // ... and gets the rest, oldest first, in order.
  for (int i = kSent - static_cast<int>(kChannelCapacity); i < kSent; ++i) {
    auto got = sub->receiver.try_recv();
    ASSERT_TRUE(got.ok()) << i;
    ASSERT_EQ(number_of(got.value()), i);
  }
  EXPECT_EQ(sub->receiver.try_recv().error().kind, TryRecvError::Kind::Empty);
  // The relay lost nothing: it counted every message and no lag of its own.
  EXPECT_EQ(stats->received() - received_before, static_cast<std::uint64_t>(kSent));
  EXPECT_EQ(stats->lagged(), lagged_before);
  EXPECT_EQ(capture->count_containing(Level::Warn, kHubLogTarget, "lagged"), 0u);
}

}  // namespace
}  // namespace kivo_sdk::hub
