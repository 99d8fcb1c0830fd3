// The retargeting family through its C functions: argument refusals, steps
// and their errors, reset, two threads on one session, and the frame
// sequences the ctypes check replays.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_retargeting/topo_optimizer.hpp"
#include "kivo_sdk_c.h"

namespace {

using Frame = std::array<float, 63>;
using Joints = std::array<float, 20>;

// The robot model's own keypoints along a smooth joint path, as f32 frames.
std::vector<Frame> robot_path(std::uint32_t model, std::uint32_t side, int frames) {
  // opt is a named local so that it outlives the loop: core is obtained through it and read again
  // for each frame.
  auto opt = kivo_retargeting::TopoOptimizer::from_builtin(model, side);
  const kivo_retargeting::TopoCore& core = opt.value().core();
  std::vector<Frame> out;
  for (int t = 0; t < frames; ++t) {
    kivo_retargeting::JointVector q;
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      const auto [lower, upper] = core.joint_bounds[std::size_t(j)];
      // Each joint swings around the middle of its range by at most 0.3 of the range, so it stays
      // between 20% and 80% of it: bounds -1 and 1 give angles within -0.6 to 0.6. The 0.4 * j
      // phase keeps the joints out of step, and 0.05 * t moves a joint by at most 1.5% of its
      // range from one frame to the next.
      q[j] = (lower + upper) / 2 + 0.3 * (upper - lower) * std::sin(0.05 * t + 0.4 * double(j));
    }
    const auto robot = kivo_retargeting::robot_keypoints(core, q);
    Frame f{};
    for (std::size_t k = 0; k < 21; ++k) {
      // Coordinate c of keypoint k goes to index 3 * k + c, so keypoint 20 ends at index 62, the
      // last of the 63 floats.
      for (int c = 0; c < 3; ++c) f[3 * k + std::size_t(c)] = static_cast<float>(robot.positions[k][c]);
    }
    out.push_back(f);
  }
  return out;
}

KivoRetargetSession* make(std::uint32_t model, std::uint32_t side) {
  KivoRetargetSession* s = nullptr;
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. The caller owns the session and frees it.
  EXPECT_EQ(kivo_retarget_session_create(model, side, &s), KIVO_OK) << kivo_last_error();
  return s;
}

TEST(RetargetC, CreateRefusals) {
  struct Case {
    std::uint32_t model, side;
    bool null_out;
    const char* message;
  };
  // The case 7, 9 has both arguments wrong and expects the model's message, which pins the order
  // of the checks: model before handedness.
  for (const Case& c : {Case{2, 0, false, "kivo_retarget_session_create: unknown hand model"},
                        Case{0, 2, false, "kivo_retarget_session_create: unknown handedness"},
                        Case{7, 9, false, "kivo_retarget_session_create: unknown hand model"},
                        Case{0, 0, true, "kivo_retarget_session_create: NULL out_session"}}) {
    // s starts as a non-null value, its own address, which is never dereferenced. The nullptr
    // check below can then pass only if the refused call itself cleared the output.
    KivoRetargetSession* s = reinterpret_cast<KivoRetargetSession*>(&s);
    EXPECT_EQ(kivo_retarget_session_create(c.model, c.side, c.null_out ? nullptr : &s), KIVO_ERR_INVALID_ARG);
    EXPECT_STREQ(kivo_last_error(), c.message);
    if (!c.null_out) {
      EXPECT_EQ(s, nullptr);
    }
  }
}

TEST(RetargetC, StepRefusalsAndFree) {
  KivoRetargetSession* s = make(0, 1);
  // A valid frame for the session's own model and side, so that a refusal below can come from the
  // NULL argument alone.
  Frame frame = robot_path(0, 1, 1).front();
  float q[20];
  struct Case {
    KivoRetargetSession* session;
    const float* keypoints;
    float* out;
    const char* message;
  };
  for (const Case& c : {Case{nullptr, frame.data(), q, "kivo_retarget_session_step: NULL session"},
                        Case{s, nullptr, q, "kivo_retarget_session_step: NULL keypoints/qpos_out"},
                        Case{s, frame.data(), nullptr, "kivo_retarget_session_step: NULL keypoints/qpos_out"}}) {
    EXPECT_EQ(kivo_retarget_session_step(c.session, c.keypoints, c.out), KIVO_ERR_INVALID_ARG);
    EXPECT_STREQ(kivo_last_error(), c.message);
  }
  EXPECT_EQ(kivo_retarget_session_reset(nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_retarget_session_reset: NULL session");

  // A NaN frame: -11 with the nested texts, the output untouched.
  frame[5] = std::numeric_limits<float>::quiet_NaN();
  // 42 marks each slot of q. The array is not filled again before the second failing frame, so
  // both all_of checks rely on this one fill.
  std::fill(std::begin(q), std::end(q), 42.0F);
  // Index 5 is 3 * 1 + 2, the third coordinate of keypoint 1: one bad value among the 63 refuses
  // the whole frame.
  EXPECT_EQ(kivo_retarget_session_step(s, frame.data(), q), KIVO_ERR_ALGORITHM);
  EXPECT_STREQ(kivo_last_error(), "Algorithm error: retargeting: invalid keypoints: contains NaN or Inf");
  EXPECT_TRUE(std::all_of(std::begin(q), std::end(q), [](float v) { return v == 42.0F; }));

  // Every keypoint at one point: finite, but no hand to retarget.
  frame.fill(0.25F);
  EXPECT_EQ(kivo_retarget_session_step(s, frame.data(), q), KIVO_ERR_ALGORITHM);
  EXPECT_STREQ(kivo_last_error(),
               "Algorithm error: retargeting: invalid keypoints: degenerate: the wrist and the middle finger base "
               "coincide");
  EXPECT_TRUE(std::all_of(std::begin(q), std::end(q), [](float v) { return v == 42.0F; }));

  // The failed steps did not end the session; it still belongs to the test and is freed once.
  // Freeing NULL must be harmless too.
  kivo_retarget_session_free(s);
  kivo_retarget_session_free(nullptr);
}

TEST(RetargetC, ResetGivesANewSessionsFirstStep) {
  const std::vector<Frame> frames = robot_path(1, 0, 3);
  KivoRetargetSession* s = make(1, 0);
  KivoRetargetSession* fresh = make(1, 0);
  Joints first{}, other{}, again{}, reference{};
  ASSERT_EQ(kivo_retarget_session_step(s, frames[0].data(), first.data()), KIVO_OK);
  // Two different frames give the session a history, so the reset has something to forget before
  // frames[1] is stepped.
  ASSERT_EQ(kivo_retarget_session_step(s, frames[2].data(), other.data()), KIVO_OK);
  ASSERT_EQ(kivo_retarget_session_reset(s), KIVO_OK);
  ASSERT_EQ(kivo_retarget_session_step(s, frames[1].data(), again.data()), KIVO_OK);
  ASSERT_EQ(kivo_retarget_session_step(fresh, frames[1].data(), reference.data()), KIVO_OK);
  // An exact comparison of all 20 floats, with no tolerance: a reset session must compute the same
  // as one that never stepped.
  EXPECT_EQ(again, reference);
  kivo_retarget_session_free(s);
  kivo_retarget_session_free(fresh);
}

// Two threads stepping one session with the same frame give exactly the
// outputs of one thread making all the steps: each step sees the state the
// step before left.
TEST(RetargetC, TwoThreadsOnOneSessionAreSerialised) {
  constexpr int kSteps = 30;
  const Frame frame = robot_path(0, 0, 1).front();
  KivoRetargetSession* serial = make(0, 0);
  std::vector<Joints> expected(2 * kSteps);
  for (Joints& q : expected) ASSERT_EQ(kivo_retarget_session_step(serial, frame.data(), q.data()), KIVO_OK);
  kivo_retarget_session_free(serial);

  KivoRetargetSession* shared = make(0, 0);
  // Each thread appends to its own vector, so the vectors need no lock; they are read after both
  // joins.
  std::vector<Joints> results[2];
  auto run = [&](int t) {
    for (int i = 0; i < kSteps; ++i) {
      Joints q{};
      // A failed step adds nothing, so it shows up below as a size mismatch: 59 results, say,
      // against the 60 expected.
      if (kivo_retarget_session_step(shared, frame.data(), q.data()) == KIVO_OK) results[t].push_back(q);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  kivo_retarget_session_free(shared);
  std::vector<Joints> all = results[0];
  all.insert(all.end(), results[1].begin(), results[1].end());
  // Which thread made which step is unknown, so both lists are sorted and compared as unordered
  // collections. This works because every step gets the same frame: the n-th step has the same
  // output whichever thread makes it.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// With KIVO_RETARGET_C_CASES_OUT set: frame sequences of every model and side
// with this library's outputs, for the ctypes check to replay.
TEST(RetargetC, WriteCtypesCases) {
  const char* out = std::getenv("KIVO_RETARGET_C_CASES_OUT");
  if (!out) GTEST_SKIP() << "run by tests/python/retarget_ctypes_test.py";
  nlohmann::json cases = nlohmann::json::array();
  for (std::uint32_t model : {0U, 1U}) {
    for (std::uint32_t side : {0U, 1U}) {
      // A new session for each model and side, so outputs[0] is a first step and later outputs
      // depend on the frames before them. A replay has to keep the order and start from a new
      // session as well.
      KivoRetargetSession* s = make(model, side);
      nlohmann::json frames = nlohmann::json::array(), outputs = nlohmann::json::array();
      for (const Frame& f : robot_path(model, side, 20)) {
        Joints q{};
        ASSERT_EQ(kivo_retarget_session_step(s, f.data(), q.data()), KIVO_OK);
        frames.push_back(f);
        outputs.push_back(q);
      }
      kivo_retarget_session_free(s);
      cases.push_back({{"hand_model", model}, {"handedness", side}, {"frames", frames}, {"outputs", outputs}});
    }
  }
  // The floats are stored as JSON doubles and dumped with enough digits to read back the same
  // value, so a replay can compare exactly.
  std::ofstream(out) << cases.dump();
}

}  // namespace
