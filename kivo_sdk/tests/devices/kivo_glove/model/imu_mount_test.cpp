/*
 * Checks where the IMU mounting matrices come from and how they are gathered into a state shared
 * per glove, side and finger. A matrix is looked up in the parameter store first and then among
 * the built-in defaults of the side; a value that is not nine numbers counts as absent.
 * KfSharedState resolves its matrices when it is built and then hands the same object to later
 * callers, so a changed parameter shows only after remove_serial(). Tests that create states
 * therefore use serials of their own and remove them at the end.
 */
#include "kivo_sdk/devices/kivo_glove/model/imu_mount.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::devices::kivo_glove::model {
namespace {

using kivo::log::Level;
using model::KfSharedState;
using model::kKfSharedTarget;
using namespace kivo_sdk::testing;

constexpr const char* kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};

TEST(GloveImuMount, UsableMatricesAreNineNumbers) {
  struct Case {
    const char* toml;
    bool usable;
  };
  // Integers are accepted like floating-point numbers. One element too few or too many, or one
  // string among the numbers, rejects the whole matrix rather than part of it.
  const std::vector<Case> cases = {
      {"v = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]", true},
      {"v = [1, 0, 0, 0, 1, 0, 0, 0, 1]", true},
      {"v = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]", false},
      {"v = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0]", false},
      {"v = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, '1']", false},
      {"v = 'identity'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    // The table owns the node that get() points to, so it has to stay alive while the matrix is
    // read.
    const toml::table t = toml::parse(c.toml);
    const auto m = model::imu_mount::usable_matrix(t.get("v"));
    ASSERT_EQ(m.has_value(), c.usable);
    if (m) {
      EXPECT_EQ(*m, model::imu_mount::kIdentity);
    }
  }
  // A null node is what get() returns for a missing key, so callers can pass its result on without
  // checking it.
  EXPECT_FALSE(model::imu_mount::usable_matrix(nullptr));
}

TEST(GloveImuMount, StoreFirstThenTheSidesDefault) {
  TempHome home;
  // The file has to exist before the store is loaded. Thumb has eight numbers and index nine, so
  // one load shows both the fallback and the stored value.
  write_text(home.users() / "u_1/params/GL-IMU-1.toml",
             "[imu_mount.thumb]\nr_dh_imu = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]\n"
             "[imu_mount.index]\nr_dh_imu = [1, 0, 0, 0, 1, 0, 0, 0, 1]\n");
  auto store = params::SdkParamStore::load("GL-IMU-1", params::kGloveDeviceClass, "u_1").value();
  kivo::log::ScopedCapture capture(Level::Trace);
  // Eight numbers count as absent: the left default.
  const auto thumb = model::imu_mount::resolve(*store, Handedness::Left, "thumb.r_dh_imu");
  ASSERT_TRUE(thumb);
  // The first and last elements are compared exactly, as the default must come through without any
  // arithmetic on it.
  EXPECT_EQ((*thumb)[0], -0.37393350935240227);
  EXPECT_EQ((*thumb)[8], 0.49980130148839824);
  EXPECT_TRUE(capture->contains(Level::Info, model::imu_mount::kTarget,
                                "imu_mount: thumb.r_dh_imu <- built-in left-hand default (glove GL-IMU-1 not "
                                "calibrated; run calibrate_imu_mount for best accuracy)"));
  // Keys given to resolve() leave out the imu_mount prefix that the file and store->set() use.
  const auto index = model::imu_mount::resolve(*store, Handedness::Left, "index.r_dh_imu");
  EXPECT_EQ(index, model::imu_mount::kIdentity);
  EXPECT_TRUE(capture->contains(Level::Info, model::imu_mount::kTarget,
                                "imu_mount: index.r_dh_imu <- user store params/GL-IMU-1.toml"));
  // A runtime value comes before the file's.
  ASSERT_TRUE(store->set("imu_mount.index.r_dh_imu", toml::array{0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, -1.0}).ok());
  EXPECT_EQ(model::imu_mount::resolve(*store, Handedness::Left, "index.r_dh_imu"),
            (model::imu_mount::Mat3{0, 1, 0, 1, 0, 0, 0, 0, -1}));
  // The right defaults hold no b_palm; the left ones do.
  EXPECT_FALSE(model::imu_mount::resolve(*store, Handedness::Right, "palm.b_palm"));
  EXPECT_EQ(model::imu_mount::resolve(*store, Handedness::Left, "palm.b_palm_emf").value()[0], -0.9905389103);
  EXPECT_EQ(model::imu_mount::resolve(*store, Handedness::Right, "palm.b_palm_planted").value()[4], -0.07274512294);
  // A key that does not lead to a usable matrix gives no value instead of an error.
  EXPECT_FALSE(model::imu_mount::resolve(*store, Handedness::Left, "meta"));
}

TEST(GloveImuMount, RightGloveWithoutValuesGetsIdentityPalmAndFullClosure) {
  TempHome home;
  auto store = params::SdkParamStore::empty("GL-KF-R", params::kGloveDeviceClass, "u_1");
  kivo::log::ScopedCapture capture(Level::Trace);
  for (const char* finger : kFingers) {
    SCOPED_TRACE(finger);
    auto s = KfSharedState::get_or_create(*store, Handedness::Right, finger);
    // The right-hand defaults hold no b_palm, so the identity takes its place. The closure is
    // still complete, which shows that it depends on neither b_palm nor b_palm_emf.
    EXPECT_EQ(s->b_palm, model::imu_mount::kIdentity);
    EXPECT_FALSE(s->has_b_palm_emf);
    EXPECT_TRUE(s->has_palm_closure);
    EXPECT_EQ(s->b_palm_planted[0], 0.9997255297);
    // The finger's own matrix does come from the right-hand defaults, so identity here would mean
    // that they were not found.
    EXPECT_NE(s->r_dh_imu, model::imu_mount::kIdentity);
    EXPECT_TRUE(capture->contains(Level::Info, kKfSharedTarget,
                                  fmt::format("imu_mount: palm closure constants complete ({})", finger)));
  }
  // One warning for each of the five fingers: the states are built separately, and each build
  // looks for b_palm again.
  EXPECT_EQ(capture->count_containing(Level::Warn, kKfSharedTarget,
                                      "imu_mount: no imu_mount.palm.b_palm \u2014 palm chain uses identity"),
            5u);
  // The state for index was built in the loop, so this call returns it without adding another
  // warning.
  EXPECT_EQ(KfSharedState::get_or_create(*store, Handedness::Right, "index")->r_dh_imu[0], -0.01037083926);
  KfSharedState::remove_serial("GL-KF-R");
}

TEST(GloveImuMount, OneStatePerKeyBuiltOnceUntilTheSerialIsRemoved) {
  TempHome home;
  auto store = params::SdkParamStore::empty("GL-KF-L", params::kGloveDeviceClass, "u_1");
  // The store's r_rx_imu comes before the left default.
  ASSERT_TRUE(store->set("imu_mount.ring.r_rx_imu", toml::array{1, 0, 0, 0, 1, 0, 0, 0, 1}).ok());
  kivo::log::ScopedCapture capture(Level::Trace);
  // Six slots for six threads, the same number as the latch waits for. Each thread writes its own
  // element, so no lock is needed, and the joins below make the results visible to the test.
  std::vector<std::shared_ptr<KfSharedState>> got(6);
  std::latch start(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = KfSharedState::get_or_create(*store, Handedness::Left, "ring");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_TRUE(got[0]->has_b_palm_emf);
  EXPECT_EQ(got[0]->r_rx_imu, model::imu_mount::kIdentity);
  // Equal pointers alone would not rule out a second state that was built and thrown away; a
  // single log line does.
  EXPECT_EQ(capture->count_containing(Level::Info, kKfSharedTarget, "palm closure constants complete (ring)"), 1u);
  // Later values reach only states built after the serial's removal.
  ASSERT_TRUE(store->set("imu_mount.ring.r_dh_imu", toml::array{0, 1, 0, 1, 0, 0, 0, 0, -1}).ok());
  EXPECT_EQ(KfSharedState::get_or_create(*store, Handedness::Left, "ring"), got[0]);
  KfSharedState::remove_serial("GL-KF-L");
  auto fresh = KfSharedState::get_or_create(*store, Handedness::Left, "ring");
  // got still holds the old state, so its address cannot have been reused and the inequality
  // proves that a new state was built.
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(fresh->r_dh_imu, (model::imu_mount::Mat3{0, 1, 0, 1, 0, 0, 0, 0, -1}));
  KfSharedState::remove_serial("GL-KF-L");
}

TEST(GloveImuMount, MissingFingerValuesPinIdentityAndDropTheClosure) {
  TempHome home;
  auto store = params::SdkParamStore::empty("GL-KF-X", params::kGloveDeviceClass, "u_1");
  kivo::log::ScopedCapture capture(Level::Trace);
  // The name wrist has neither a stored matrix nor a left-hand default, so both sources come up
  // empty. The state is still created, with an identity matrix and without the palm closure, and
  // the two log lines tell the user about it.
  auto s = KfSharedState::get_or_create(*store, Handedness::Left, "wrist");
  EXPECT_EQ(s->r_dh_imu, model::imu_mount::kIdentity);
  EXPECT_FALSE(s->has_palm_closure);
  EXPECT_TRUE(
      capture->contains(Level::Warn, kKfSharedTarget,
                        "imu_mount: no imu_mount.wrist.r_dh_imu \u2014 pinning identity; run calibrate_imu_mount"));
  EXPECT_TRUE(capture->contains(
      Level::Info, kKfSharedTarget,
      "imu_mount: palm closure constants incomplete (wrist) \u2014 falling back to the seam estimator"));
  KfSharedState::remove_serial("GL-KF-X");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::model
