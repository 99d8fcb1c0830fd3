// tf_static: the two fixed frames, the ticks, the hand-model reload rule and
// how the task ends.
#include "kivo_sdk/devices/kivo_glove/handlers/tf_static.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/algorithms/hand_ik_solver.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf_static {
namespace {

namespace rt = kivo::rt;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_core::schemas::FrameTransforms;

// Checks the transmitter and palm IMU frames that a glove announces relative to its wrist, at two
// levels. StaticFrames is called directly: build takes the hand model from the parameter store,
// message stamps both transforms, and reload_if_changed follows the store's generation. create and
// run are tested on a real runtime, where messages arrive on a broadcast channel as postcard bytes
// and next_message decodes them.
std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A well-formed model with a wrist link and no joints: it loads, but has no transmitter pose to
// offer. Text that does not parse is a different case.
const char* kNoTxJoint = R"(<robot name="h"><link name="wrist"/></robot>)";

// Polls until a message arrives and returns nothing if the wait runs out, so the result of
// wait_until can be dropped. A closed channel looks the same as an empty one here.
std::optional<FrameTransforms> next_message(StreamReceiver& rx) {
  std::optional<FrameTransforms> m;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    if (!got.ok()) return false;
    m = kivo_core::codec::decode_postcard<FrameTransforms>(*got.value()).value();
    return true;
  });
  return m;
}

TEST(TfStaticHandler, FirstMessageAtOnceWithTwoTransformsInOrder) {
  auto store = params::SdkParamStore::unbound("GLOVE-TFS-1", 1);
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(1);
  { auto closed = std::move(in_tx); }  // its only dependency is a value
  auto runtime = rt::Runtime::multi_thread({.thread_name = "tfs-test", .worker_threads = 2}).value();
  // With its input closed, the handler learns the hand side from this encoded value. It decides
  // the r_ prefix of the frame names below.
  resource_table::DependencyValues values{{"hand_side", kivo_core::codec::encode_postcard(std::string("right"))}};
  const std::uint64_t before = wall_clock_us();
  auto out = create(std::move(in_rx), store, values, runtime.handle());
  ASSERT_TRUE(out.ok());
  auto rx = std::move(out).value();
  const auto m = next_message(rx);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->transforms.size(), 2u);
  const auto& tx = m->transforms[0];
  const auto& imu = m->transforms[1];
  EXPECT_EQ(tx.parent_frame_id, "r_wrist");
  EXPECT_EQ(tx.child_frame_id, "r_hand_emf_tx");
  EXPECT_EQ(tx.translation, (std::array<float, 3>{0, -0.03f, -0.045f}));
  EXPECT_EQ(imu.parent_frame_id, "r_wrist");
  EXPECT_EQ(imu.child_frame_id, "r_palm_imu_link");
  EXPECT_EQ(imu.translation, tx.translation);
  // The last component is the scalar, so this is a quarter turn about x: sin 45° = cos 45° =
  // 0.7071.
  EXPECT_EQ(imu.rotation, (kivo_core::schemas::Quaternion<float>{0.70710677f, 0, 0, 0.70710677f}));
  EXPECT_GE(tx.timestamp_us, before);
  EXPECT_EQ(imu.timestamp_us, tx.timestamp_us);
}

TEST(TfStaticHandler, LeftHandAndAModelWithoutTheTransmitterJoint) {
  kivo::log::ScopedCapture capture;
  auto store = params::SdkParamStore::unbound("GLOVE-TFS-2", 1);
  // The first argument selects the hand, 0 for left and 1 for right, and has to match the side
  // given to build.
  store->cache_hand_model(0, text(kNoTxJoint));
  auto frames = StaticFrames::build(store, Handedness::Left, "l_hand_emf_tx", "l_palm_imu_link");
  ASSERT_TRUE(frames.ok());
  const FrameTransforms m = frames.value().message(42);
  ASSERT_EQ(m.transforms.size(), 2u);
  // A missing joint does not refuse the start: both frames fall back to the wrist's origin. The
  // IMU keeps its own rotation, for the left hand a half turn about the diagonal between y and z.
  EXPECT_EQ(m.transforms[0].translation, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(m.transforms[0].rotation, (kivo_core::schemas::Quaternion<float>{0, 0, 0, 1}));
  EXPECT_EQ(m.transforms[1].translation, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(m.transforms[1].rotation, (kivo_core::schemas::Quaternion<float>{0, 0.70710677f, 0.70710677f, 0}));
  EXPECT_EQ(m.transforms[1].parent_frame_id, "l_wrist");
  EXPECT_EQ(capture->count_containing(Level::Warn, algorithms::kHandIkTarget, "hand_ik: URDF missing"), 1u);
}

TEST(TfStaticHandler, AModelThatIsNotAUrdfRefusesTheStart) {
  auto store = params::SdkParamStore::unbound("GLOVE-TFS-3", 1);
  // Unlike a missing joint, text that cannot be parsed makes build return an error.
  store->cache_hand_model(1, text("not xml"));
  auto frames = StaticFrames::build(store, Handedness::Right, "r_hand_emf_tx", "r_palm_imu_link");
  ASSERT_FALSE(frames.ok());
  EXPECT_NE(frames.error().get_if<SdkError::Internal>(), nullptr);
}

TEST(TfStaticHandler, ReloadsOncePerGenerationAndTriesAFailingModelOnce) {
  kivo::log::ScopedCapture capture;
  auto store = params::SdkParamStore::unbound("GLOVE-TFS-4", 1);
  auto built = StaticFrames::build(store, Handedness::Right, "r_hand_emf_tx", "r_palm_imu_link");
  ASSERT_TRUE(built.ok());
  StaticFrames frames = std::move(built).value();
  // Kept to show that a failed reload leaves the previous transform in use.
  const auto builtin_t = frames.message(0).transforms[0].translation;

  frames.reload_if_changed();  // same generation: nothing
  EXPECT_EQ(capture->count_containing(Level::Info, kTarget, "tf_static: reloaded"), 0u);

  store->mark_hand_model_changed();
  store->cache_hand_model(1, text("not xml"));
  const std::uint64_t bad = store->generation();
  // Three calls, one warning: the generation that failed is remembered, so the same text is not
  // tried again on each call. The next mark_hand_model_changed opens a new attempt.
  for (int i = 0; i < 3; ++i) frames.reload_if_changed();
  EXPECT_EQ(capture->count_containing(
                Level::Warn, kTarget,
                fmt::format("tf_static: failed to reload hand model for sn=GLOVE-TFS-4 generation={}, keeping previous "
                            "model: ",
                            bad)),
            1u);
  EXPECT_EQ(frames.message(0).transforms[0].translation, builtin_t);

  store->mark_hand_model_changed();
  store->cache_hand_model(1, text(kNoTxJoint));
  const std::uint64_t good = store->generation();
  for (int i = 0; i < 3; ++i) frames.reload_if_changed();
  EXPECT_EQ(
      capture->count_containing(Level::Info, kTarget,
                                fmt::format("tf_static: reloaded hand model for sn=GLOVE-TFS-4 generation={}", good)),
      1u);
  EXPECT_EQ(frames.generation(), good);
  // Zero in place of the built-in offset shows that the new model is in use and not merely logged.
  EXPECT_EQ(frames.message(0).transforms[0].translation, (std::array<float, 3>{0, 0, 0}));
}

TEST(TfStaticHandler, TicksOnItsPeriodAndEndsAtTheTickAfterTheLastReceiverLeft) {
  auto store = params::SdkParamStore::unbound("GLOVE-TFS-5", 1);
  auto frames = StaticFrames::build(store, Handedness::Right, "r_hand_emf_tx", "r_palm_imu_link");
  ASSERT_TRUE(frames.ok());
  auto [tx, rx] = rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "tfs-test", .worker_threads = 2}).value();
  const auto period = std::chrono::milliseconds(50);
  // Taken before the spawn, so the measured time cannot fall short of two periods, 2 * 50 = 100
  // ms. Only a lower bound is checked, because ticks may come late on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  auto task = runtime.spawn(run(std::move(tx), std::move(frames).value(), period));
  ASSERT_TRUE(next_message(rx));
  ASSERT_TRUE(next_message(rx));
  ASSERT_TRUE(next_message(rx));
  // Three messages: the first at once, two more a period apart each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * period);
  { auto gone = std::move(rx); }
  // Losing its receiver does not wake the task. It notices at a later tick, so the end is waited
  // for and not checked at once.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf_static
