// The glove's imu_data and tf rows through the hub: dependencies subscribed
// depth first, the handlers' outputs, and two subscribers on one task.
#include <gtest/gtest.h>

#include <optional>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove {
namespace {

using kivo_client::stream::StreamReceiver;
using kivo_core::access::kGet;
using kivo_core::access::kSubscribe;
using kivo_core::schemas::FrameTransforms;
using kivo_core::schemas::ImuData;

// Polls try_recv() until a message arrives and returns it decoded. A failed try_recv() counts as
// "not yet", so the result is empty only when the wait ends without a message; callers assert on
// it before they dereference.
template <class T>
std::optional<T> next_of(StreamReceiver& rx) {
  std::optional<T> out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (!got.ok()) return false;
    out = kivo_core::codec::decode_postcard<T>(*got.value()).value();
    return true;
  });
  return out;
}

// Fixture for one right-hand glove with two real resources: the palm IMU, which can be subscribed,
// and hand_side, which can be read. The virtual rows under test are built by the hub on top of
// these.
class GloveRows : public ::testing::Test {
 protected:
  GloveRows() {
    backend_->set_value("hand_side", kivo_core::codec::encode_postcard(std::string("right")));
    hub_->register_device(sn_, device_class::kGlove, params::SdkParamStore::unbound(sn_, device_class::kGlove));
    hub_->set_device(sn_, client_);
    hub_->set_real_topics(sn_, {"imu_raw/palm"});
    hub_->set_real_resources(sn_, {"imu_raw/palm", "hand_side"});
  }
  // Needs a live subscription on the raw topic: publish() must reach at least one receiver. A
  // failing ASSERT here leaves only this helper, and the test itself goes on.
  void publish_palm(std::uint64_t t_us) {
    ImuData s{};
    s.header.timestamp_us = t_us;
    s.linear_acceleration = {0, 9.81, 0};  // rolled by 90° about x
    ASSERT_GE(backend_->publish("imu_raw/palm", kivo_core::codec::encode_postcard(s)), 1);
  }

  // Members are initialized in this order, and client_ is built from backend_ and sn_, so it has
  // to come after both.
  testing::TempHome home_;
  std::string sn_ = "GLOVEROWS1";
  std::shared_ptr<hub::Hub> hub_ = hub::Hub::create(virtual_resource_specs, rate_entry_points);
  std::shared_ptr<testing::StreamBackend> backend_ = std::make_shared<testing::StreamBackend>();
  std::shared_ptr<kivo_client::ClientDevice> client_ = testing::stream_client(
      backend_, {testing::entry("imu_raw/palm", kSubscribe), testing::entry("hand_side", kGet)}, sn_);
};

TEST_F(GloveRows, ImuDataCarriesTheFilteredOrientation) {
  auto sub = hub_->subscribe_virtual_untyped(sn_, "imu_data/palm", client_);
  ASSERT_TRUE(sub.ok()) << sub.error().to_string();
  publish_palm(1000);
  const auto got = next_of<ImuData>(sub->receiver);
  ASSERT_TRUE(got);
  // A roll of 90° about x is the quaternion (sin 45°, 0, 0, cos 45°), hence 0.7071 for both x and
  // w. The first sample must already give it.
  EXPECT_NEAR(got->orientation.x, 0.707106781, 1e-9);
  EXPECT_NEAR(got->orientation.w, 0.707106781, 1e-9);
  hub_->release(sn_, "imu_data/palm", sub->kind);
}

TEST_F(GloveRows, TfOverImuDataSharedByTwoSubscribers) {
  auto a = hub_->subscribe_virtual_untyped(sn_, "tf", client_);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  auto b = hub_->subscribe_virtual_untyped(sn_, "tf", client_);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "tf"), 2u);
  // The references form a chain: two subscribers hold tf, the one tf task holds imu_data/palm
  // once, and that holds a single subscription on the device.
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "imu_data/palm"), 1u);  // one task under both
  EXPECT_EQ(backend_->subscribe_calls(), 1);
  // Published only after both subscriptions exist, so that each receiver gets this one message.
  publish_palm(2000);
  for (auto* sub : {&*a, &*b}) {
    const auto m = next_of<FrameTransforms>(sub->receiver);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->transforms.size(), 1u);
    EXPECT_EQ(m->transforms[0].child_frame_id, "r_wrist");
    EXPECT_EQ(m->transforms[0].timestamp_us, 2000u);
  }
  hub_->release(sn_, "tf", a->kind);
  hub_->release(sn_, "tf", b->kind);
  // The first release leaves tf with one holder, the second ends it. An ended row has no count at
  // all, not a count of 0, and its dependency goes with it.
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "tf"), std::nullopt);
  EXPECT_EQ(hub_->virtual_ref_count(sn_, "imu_data/palm"), std::nullopt);
}

TEST_F(GloveRows, TfStaticCarriesItsPeriodHint) {
  const auto table = virtual_resource_specs(device_class::kGlove);
  const auto* row = resource_table::find_in_table(table, "tf_static");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->period_hint_ms, 1000u);
  EXPECT_TRUE(row->handler);
  for (const auto& e : table) {
    // The other rows must stay without a hint, so giving one to another row fails here with its
    // path.
    if (e.path != "tf_static") {
      EXPECT_EQ(e.period_hint_ms, std::nullopt) << e.path;
    }
  }
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove
