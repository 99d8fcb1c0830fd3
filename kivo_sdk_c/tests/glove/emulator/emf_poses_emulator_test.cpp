// The glove's `emf_poses` topic end to end: the device emulator replays raw
// EMF frames generated from known receiver positions, the SDK solves them,
// and the poses that reach a `kivo_sub_open` callback are those positions in
// the SDK's axes, for a left and a right glove.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/emulator.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/emf_solver_frames.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c {
namespace {

namespace s = kivo_core::schemas;
namespace emf_test = kivo_sdk::emf_test;
using namespace std::chrono_literals;
using Positions = std::vector<Eigen::Vector3f>;  // one per receiver, SDK axes, metres

struct PoseArrays {
  std::mutex m;
  std::vector<s::EmfPoseArray> arrays;
  int undecodable = 0;

  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t, std::uint64_t,
                       void* user) {
    if (status != KIVO_SUB_MESSAGE) return;
    auto* self = static_cast<PoseArrays*>(user);
    auto decoded = kivo_core::codec::decode_postcard<s::EmfPoseArray>({data, len});
    std::lock_guard l(self->m);
    if (!decoded.ok()) {
      ++self->undecodable;
      return;
    }
    self->arrays.push_back(std::move(decoded).value());
  }
  std::size_t count() {
    std::lock_guard l(m);
    return arrays.size();
  }
};

// The solver's axes of an SDK-axes position: the left glove's axis change,
// and for the right glove also the half turn about z.
Eigen::Vector3f solver_axes(const Eigen::Vector3f& p, bool right) {
  return right ? Eigen::Vector3f(p.x(), p.z(), -p.y()) : Eigen::Vector3f(-p.x(), p.z(), p.y());
}

// Five fingertips in front of the palm, moving a few millimetres from frame
// to frame.
std::vector<Positions> fingertip_frames() {
  std::vector<Positions> frames;
  for (int f = 0; f < 6; ++f) {
    const float d = 0.004f * static_cast<float>(f);
    frames.push_back({{0.06f + d, 0.05f, -0.02f},
                      {0.15f + d, 0.03f, 0.01f},
                      {0.16f + d, 0.005f, 0.01f - d},
                      {0.15f, -0.02f + d, 0.0f},
                      {0.13f - d, -0.04f, 0.0f}});
  }
  return frames;
}

kivo_devsim::ReplayPayloads replay_of(const std::vector<Positions>& frames, bool right) {
  kivo_devsim::ReplayPayloads out;
  for (const Positions& sdk : frames) {
    std::vector<Eigen::Matrix3f> fields;
    for (const auto& p : sdk)
      fields.push_back(emf_test::emf_field_matrix({solver_axes(p, right), Eigen::Matrix3f::Identity()}));
    const auto raw = emf_test::emf_raw_frame(emf_test::emf_calibration(sdk.size()), {}, fields, {1, 1, 1}, {0, 0, 0});
    out.push_back(kivo_core::codec::encode_postcard(raw));
  }
  return out;
}

// The glove profile with `emf_raw_data` replaying `frames` and no spatial
// calibration (the gain path).
kivo_devsim::Profile glove_replaying(const std::vector<Positions>& frames, bool right) {
  auto loaded = kivo_devsim::load_profile(testing::devsim_profile("glove.json"));
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
  kivo_devsim::Profile p = std::move(loaded).value();
  std::erase_if(p.resources, [](const auto& r) { return r.path == "emf_spatial_calib_data"; });
  for (auto& r : p.resources) {
    if (r.path == "emf_raw_data") {
      r.stream.pattern = kivo_devsim::Pattern::Replay;
      r.stream.replay = std::make_shared<const kivo_devsim::ReplayPayloads>(replay_of(frames, right));
    }
    if (r.path == "hand_side") r.value = kivo_core::codec::encode_postcard(std::string(right ? "right" : "left"));
  }
  return p;
}

// (x, y, z, w) Hamilton product.
std::array<float, 4> hamilton(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const auto [x1, y1, z1, w1] = a;
  const auto [x2, y2, z2, w2] = b;
  return {w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
          w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2};
}

// The solver's identity orientation in the SDK's axes: c2 ⊗ identity ⊗ c1,
// then for the right hand the half turn about z (x and y negated).
std::array<float, 4> turned_identity(bool right) {
  const float h = std::sqrt(0.5f);
  auto q = hamilton({0, h, h, 0}, {0.5f, 0.5f, -0.5f, -0.5f});
  if (right) {
    q[0] = -q[0];
    q[1] = -q[1];
  }
  return q;
}

float farthest(const s::EmfPoseArray& got, const Positions& want) {
  float worst = 0.0f;
  for (std::size_t k = 0; k < want.size(); ++k) {
    for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(got.poses[k].pose.position[i] - want[k][i]));
  }
  return worst;
}

TEST(EmfPosesOnEmulator, SubscribersReceiveTheGeneratingPositions) {
  const auto frames = fingertip_frames();
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto sim = testing::start_emulator(glove_replaying(frames, right));
    ASSERT_NE(sim, nullptr);
    KivoDevice* dev = testing::connect_by_address(*sim, right ? "emf-right" : "emf-left");
    ASSERT_NE(dev, nullptr);
    PoseArrays seen;
    KivoSubscription* sub = nullptr;
    ASSERT_EQ(kivo_sub_open(dev, "emf_poses", &PoseArrays::callback, &seen, &sub), KIVO_OK)
        << testing::last_error_text();
    ASSERT_TRUE(kivo_testing::wait_until([&] { return seen.count() >= 2 * frames.size(); }, 30s));
    kivo_sub_close(sub);
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.undecodable, 0);
    std::set<std::size_t> matched;
    for (const auto& got : seen.arrays) {
      ASSERT_EQ(got.poses.size(), 5u);
      // Frames lie millimetres apart: the nearest one is the frame replayed.
      std::size_t best = 0;
      for (std::size_t f = 1; f < frames.size(); ++f) {
        if (farthest(got, frames[f]) < farthest(got, frames[best])) best = f;
      }
      EXPECT_LT(farthest(got, frames[best]), 1e-5f) << "frame " << best;
      matched.insert(best);
      for (const auto& pose : got.poses) {
        EXPECT_NEAR(pose.confidence, 1.0f, 1e-5f);
        const auto& q = pose.pose.orientation;
        // Every receiver was generated with the solver's identity orientation.
        const auto want = turned_identity(right);
        EXPECT_NEAR(q.x, want[0], 1e-6f);
        EXPECT_NEAR(q.y, want[1], 1e-6f);
        EXPECT_NEAR(q.z, want[2], 1e-6f);
        EXPECT_NEAR(q.w, want[3], 1e-6f);
      }
    }
    EXPECT_EQ(matched.size(), frames.size());
    EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << testing::last_error_text();
    kivo_dev_release(dev);
  }
}

}  // namespace
}  // namespace kivo_sdk_c
