// The EMF pose handlers: the axis change and hemisphere choice per frame, the
// handlers' creation with and without calibrations, the structural shift and
// the task on generated frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/emf_poses_structural.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/emf_solver_frames.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {
namespace {

namespace rt = kivo::rt;
namespace s = kivo_core::schemas;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using namespace kivo_sdk::emf_test;

// Range the solver finds for `dipole_frame` at its default amplitude of 1e-6 with the test
// calibration. A change to either needs a new value here.
constexpr float kDist = 0.0741836f;

// Builds raw data of 18 floats per channel, a 3x3 matrix and nine zeros, then six values shared by
// the whole frame. One channel gives 24 floats and three give 60. An amplitude of 0 gives a frame
// without a valid pose.
s::EmfRawData dipole_frame(std::size_t n, float amp = 1e-6f) {
  s::EmfRawData raw;
  raw.header.seq = 3;
  raw.header.timestamp_us = 99;
  for (std::size_t k = 0; k < n; ++k) {
    // The 2:1:1 diagonal matches the strength of a dipole's field along its axis against across
    // it, which puts the receiver on the x axis.
    const std::array<float, 9> a{2 * amp, 0, 0, 0, amp, 0, 0, 0, amp};
    raw.data.insert(raw.data.end(), a.begin(), a.end());
    raw.data.insert(raw.data.end(), 9, 0.0f);
  }
  // The same closing values, three ones and three zeros, that `frame_at` hands to `emf_raw_frame`.
  raw.data.insert(raw.data.end(), {1, 1, 1, 0, 0, 0});
  return raw;
}

// A frame whose receivers sit at `sdk` (SDK axes, left hand) with identity
// solver orientation.
s::EmfRawData frame_at(const std::vector<Eigen::Vector3f>& sdk) {
  std::vector<Eigen::Matrix3f> fields;
  for (const auto& p : sdk) {
    // Goes from SDK axes to solver axes by (x, y, z) -> (-x, z, y), so (-0.05, 0.02, 0) becomes
    // (0.05, 0, 0.02). The mapping is its own inverse, and the tracker's axis change for the left
    // hand has to undo it.
    fields.push_back(emf_field_matrix({Eigen::Vector3f(-p.x(), p.z(), p.y()), Eigen::Matrix3f::Identity()}));
  }
  // The calibration gets one channel for each point, so the solver in the test must be built for
  // the same count.
  return emf_raw_frame(emf_calibration(sdk.size()), {}, fields, {1, 1, 1}, {0, 0, 0});
}

void expect_position(const s::EmfPose& pose, const Eigen::Vector3f& want, float tol = 1e-5f) {
  // A tolerance of 0 asks for equal values, which the shift test uses for poses that must stay
  // untouched.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.pose.position[i], want[i], tol) << i;
}

TEST(EmfPoseTracker, IdealDipoleEitherSide) {
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    // Solver and tracker are made anew for each side, because both carry state from frame to frame
    // and the first-frame rule must apply to each hand.
    algorithms::EmfSolver solver(emf_calibration(1));
    emf_poses::EmfPoseTracker tracker(side);
    const auto out = tracker.process(solver, dipole_frame(1), "tx");
    ASSERT_EQ(out.poses.size(), 1u);
    expect_position(out.poses[0], {kDist, 0, 0});
    const auto& q = out.poses[0].pose.orientation;
    EXPECT_NEAR(q.x, 0.0f, 1e-6f) << to_string(side);
    // The right hand's turn about z changes the sign of x and y.
    EXPECT_NEAR(q.y, side == Handedness::Left ? -0.7071068f : 0.7071068f, 1e-6f) << to_string(side);
    EXPECT_NEAR(q.z, 0.0f, 1e-6f) << to_string(side);
    // 0.7071068 is the sine and cosine of 45 degrees, the half angle of a 90 degree turn. As q and
    // -q are the same rotation, the negative w also fixes which of the two is given out.
    EXPECT_NEAR(q.w, -0.7071068f, 1e-6f) << to_string(side);
    // A valid first frame settles the choice even when, as here, x is already positive and nothing
    // is turned over.
    EXPECT_FALSE(tracker.flip_pending());
  }
}

TEST(EmfPoseTracker, FirstFrameFlipAndContinuity) {
  // A dipole's field is the same at p and -p, so one frame cannot tell the two sides apart. The
  // same solver and tracker must see both frames, since the second is settled by nearness to the
  // first.
  algorithms::EmfSolver solver(emf_calibration(2));
  emf_poses::EmfPoseTracker tracker(Handedness::Left);
  // Channel 0 faces +x; channel 1 follows channel 0's choice.
  auto out = tracker.process(solver, frame_at({{-0.05f, 0, 0}, {-0.06f, 0.01f, 0}}), "tx");
  expect_position(out.poses[0], {0.05f, 0, 0});
  expect_position(out.poses[1], {0.06f, -0.01f, 0});
  // The solver follows the flips: a new solution nearer the flipped side
  // stays there.
  out = tracker.process(solver, frame_at({{-0.049f, 0, 0}, {0.061f, -0.01f, 0}}), "tx");
  // From 0.05 the candidate 0.049 is far nearer than -0.049, so channel 0 keeps its side although
  // the frame was built at negative x.
  expect_position(out.poses[0], {0.049f, 0, 0});
  expect_position(out.poses[1], {0.061f, -0.01f, 0});
}

TEST(EmfPoseTracker, FlipWaitsForAValidPose) {
  kivo::log::ScopedCapture capture(Level::Trace);
  algorithms::EmfSolver solver(emf_calibration(1));
  emf_poses::EmfPoseTracker tracker(Handedness::Left);
  // With zero amplitude there is no position whose sign could be judged. The decision must stay
  // open, or the first real pose would miss its flip.
  auto out = tracker.process(solver, dipole_frame(1, 0.0f), "tx");
  EXPECT_EQ(out.poses[0].confidence, 0.0f);
  EXPECT_TRUE(tracker.flip_pending());
  EXPECT_TRUE(capture->contains(Level::Debug, emf_poses::kTarget,
                                "Deferring Kivo Glove first-frame EMF flip: pose frame has no valid channels"));
  out = tracker.process(solver, frame_at({{-0.05f, 0.02f, 0}}), "tx");
  // The first valid frame now gets the treatment of a first frame: x = -0.05 is negative, so the
  // whole position changes sign, y included.
  expect_position(out.poses[0], {0.05f, -0.02f, 0});
  EXPECT_FALSE(tracker.flip_pending());
}

TEST(EmfPoseTracker, PlanesChooseTheReachableSide) {
  algorithms::ReachPlanes planes{};
  // All planes are the same, so only y decides. With the normal along +y and offset 0, a point at
  // y = -0.04 is out of reach and its opposite at 0.04 is within it.
  for (auto& p : planes) p = {{0, 1, 0}, 0.0f};  // reachable: y >= -0.01
  algorithms::EmfSolver solver(emf_calibration(1));
  emf_poses::EmfPoseTracker tracker(Handedness::Left);
  tracker.set_planes(planes);
  // Flip frame: only -p is reachable, though x < 0 alone would not flip.
  auto out = tracker.process(solver, frame_at({{0.05f, -0.04f, 0}}), "tx");
  // The planes take precedence over the sign of x: the result has x = -0.05, which the rule
  // without planes would have turned over.
  expect_position(out.poses[0], {-0.05f, 0.04f, 0});
  // Later frames: the continuity keeps the side, the planes flip when only
  // -p is reachable.
  out = tracker.process(solver, frame_at({{0.05f, -0.03f, 0}}), "tx");
  expect_position(out.poses[0], {-0.05f, 0.03f, 0});
  // Both sides reachable: kept as solved.
  out = tracker.process(solver, frame_at({{-0.05f, 0.005f, 0}}), "tx");
  // y is 0.005 on one side and -0.005 on the other, both above -0.01, so the planes do not decide.
  // The check is on the size of x and leaves its sign open.
  EXPECT_NEAR(std::abs(out.poses[0].pose.position[0]), 0.05f, 1e-5f);
  // Replacing the planes keeps the flip done.
  tracker.set_planes(std::nullopt);
  EXPECT_FALSE(tracker.flip_pending());
}

TEST(EmfPosesStructural, ShiftTable) {
  s::EmfSpatialRuntime rt{};
  // The two offsets have different sizes on each axis, so a swapped axis or a wrong sign shows up
  // in the expected deltas.
  rt.rx_center_offset_m = {0, 0, 0.01f};
  rt.tx_center_offset_m = {0.001f, 0.002f, 0.003f};
  emf_poses_structural::Entries entries;
  // Entries are keyed by pose index. Only index 1 has one, so only that pose may move.
  entries[1] = rt;
  s::EmfPoseArray in;
  in.header.seq = 5;
  // The poses start out equal with identity orientation, so the receiver offset is not turned by
  // the pose and the deltas can be worked out by hand.
  for (int k = 0; k < 3; ++k) in.poses.push_back({s::Pose{{0.1f, 0.2f, 0.3f}, {0, 0, 0, 1}}, 1.0f});
  in.poses[2].confidence = 0.0f;
  struct Case {
    Handedness side;
    Eigen::Vector3f delta;
  };
  // In y the receiver's 0.01 counts as -0.01 on both hands and the transmitter's 0.003 as +0.003
  // on the left and -0.003 on the right, giving -0.007 and -0.013. The transmitter's x changes
  // sign with the hand too, while its y becomes -0.002 in z on both.
  for (const Case& c :
       {Case{Handedness::Left, {0.001f, -0.007f, -0.002f}}, Case{Handedness::Right, {-0.001f, -0.013f, -0.002f}}}) {
    const auto out = emf_poses_structural::shift_to_structural(in, entries, c.side);
    EXPECT_EQ(out.header.seq, 5u);
    expect_position(out.poses[0], {0.1f, 0.2f, 0.3f}, 0);  // no entry
    expect_position(out.poses[1], Eigen::Vector3f(0.1f, 0.2f, 0.3f) + c.delta, 1e-7f);
    // The shift moves the origin only, so the orientation must come out unchanged.
    EXPECT_EQ(out.poses[1].pose.orientation, in.poses[1].pose.orientation);
    expect_position(out.poses[2], {0.1f, 0.2f, 0.3f}, 0);  // not valid
  }
}

std::vector<std::uint8_t> bytes_of(const auto& record) { return kivo_core::codec::encode_postcard(record); }

// Builds a spatial calibration with receiver ids from 0 to n - 1. With n below the solver's
// channel count it covers only some channels, which is how the 3/5 case arises.
s::EmfSpatialCalibrationData spatial_of(std::uint16_t model, std::size_t n) {
  s::EmfSpatialCalibrationData d;
  d.model_id = model;
  for (std::size_t k = 0; k < n; ++k) {
    s::EmfSpatialChannel c{};
    c.rx_id = static_cast<std::uint8_t>(k);
    c.runtime.rx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    c.runtime.tx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, -1};
    d.channels.push_back(c);
  }
  return d;
}

rt::Runtime make_runtime() {
  return rt::Runtime::multi_thread({.thread_name = "emf-test", .worker_threads = 2}).value();
}

TEST(EmfPosesHandler, CreationAndSpatialStatus) {
  auto runtime = make_runtime();
  const auto start = [&](resource_table::DependencyValues values) {
    // The sender lives only inside the lambda, so the input closes on return. These calls test
    // creation alone, and a handler that did start has no source to wait for.
    auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
    return emf_poses::create(std::move(in_rx), nullptr, std::move(values), runtime.handle());
  };
  const auto start_structural = [&](resource_table::DependencyValues values) {
    auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(4);
    return emf_poses_structural::create(std::move(in_rx), nullptr, std::move(values), runtime.handle());
  };
  const auto missing = start({});
  ASSERT_FALSE(missing.ok());
  // The solver calibration is required, so its absence is an error, whereas the spatial one may be
  // missing without stopping this handler.
  EXPECT_EQ(missing.error(), SdkError(SdkError::Internal{"Missing emf_calib_data in dep_params"}));
  const auto bad = start({{"emf_calib_data", {0xff, 0xff}}});
  ASSERT_FALSE(bad.ok());
  const auto* internal = bad.error().get_if<SdkError::Internal>();
  ASSERT_TRUE(internal);
  // Only the prefix is compared, because the rest of the message is the decoder's own text.
  EXPECT_TRUE(internal->message.starts_with("Failed to deserialize EmfCalibrationData: ")) << internal->message;

  struct Case {
    std::optional<std::vector<std::uint8_t>> spatial;
    Level level;
    std::string line;
    std::string structural;  // empty: created
  };
  // The plain handler is created in all five cases and falls back to the legacy gain path in the
  // first four. The structural handler refuses in those four. Model id 0 is reported as Empty even
  // with five channels present, and an absent calibration is logged at Debug, the others at Info.
  const Case cases[] = {
      {std::nullopt, Level::Debug, "emf_poses: no spatial calibration provided; using legacy gain path",
       "emf_spatial_calib_data (NotProvided)"},
      {std::vector<std::uint8_t>{0xff}, Level::Info,
       "emf_poses: spatial calibration not used (Undecodable); using legacy gain path",
       "emf_spatial_calib_data (Undecodable)"},
      {bytes_of(spatial_of(0, 5)), Level::Info,
       "emf_poses: spatial calibration not used (Empty); using legacy gain path", "emf_spatial_calib_data (Empty)"},
      {bytes_of(spatial_of(2, 5)), Level::Info,
       "emf_poses: spatial calibration not used (UnsupportedModel(2)); using legacy gain path",
       "emf_spatial_calib_data (UnsupportedModel(2))"},
      {bytes_of(spatial_of(1, 3)), Level::Info, "emf_poses: spatial calibration active on 3/5 channels (model_id=1)",
       ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier one from satisfying the check.
    kivo::log::ScopedCapture capture(Level::Trace);
    resource_table::DependencyValues values{{"emf_calib_data", bytes_of(emf_calibration(5))}};
    // The key is left out altogether when there is no calibration, since present but undecodable
    // bytes have a different outcome.
    if (c.spatial) values["emf_spatial_calib_data"] = *c.spatial;
    EXPECT_TRUE(start(values).ok()) << c.line;
    EXPECT_TRUE(capture->contains(c.level, emf_poses::kTarget, c.line)) << c.line;
    const auto structural = start_structural(values);
    if (c.structural.empty()) {
      EXPECT_TRUE(structural.ok());
      EXPECT_TRUE(capture->contains(Level::Info, emf_poses_structural::kTarget,
                                    "emf_poses_structural: structural-origin poses on 3/5 fingers (model_id=1)"));
    } else {
      ASSERT_FALSE(structural.ok()) << c.line;
      // The error carries the reason in brackets after the dependency's name, the same word the
      // plain handler logs.
      EXPECT_EQ(structural.error(), SdkError(SdkError::DependencyNotMet{"emf_poses_structural", c.structural}));
    }
  }
}

std::optional<s::EmfPoseArray> next_poses(StreamReceiver& rx) {
  std::optional<s::EmfPoseArray> out;
  kivo_testing::wait_until([&] {
    auto got = rx.try_recv();
    // Lag, an empty channel and a closed one are all retried until the limit. A record that fails
    // to decode ends the wait and gives an empty result, which callers check before use.
    if (!got.ok()) return false;
    auto decoded = kivo_core::codec::decode_postcard<s::EmfPoseArray>(*got.value());
    if (decoded.ok()) out = decoded.value();
    return true;
  });
  return out;
}

SharedBytes shared(const s::EmfRawData& raw) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes_of(raw));
}

TEST(EmfPosesHandler, TaskSolvesFramesAndSurvivesANonFiniteChannel) {
  kivo::log::ScopedCapture capture(Level::Trace);
  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(emf_poses::kOutputCapacity);
  // The solver is moved into the task, so its per-channel state lives as long as the run. The
  // frame id and side are given directly, and the null store means that no hand model is used.
  auto task =
      runtime.spawn(emf_poses::run(std::move(in_rx), std::move(out_tx), algorithms::EmfSolver(emf_calibration(3)),
                                   Handedness::Right, "r_hand_emf_tx", nullptr, "GLOVE-EMF"));
  s::EmfRawData raw = dipole_frame(3);
  // 18 skips channel 0 and 4 is the middle of the 3x3 matrix, so a single value of channel 1 is
  // spoiled.
  raw.data[18 + 4] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(in_tx.send(shared(raw)).ok());
  auto got = next_poses(out_rx);
  ASSERT_TRUE(got);
  // The frame id comes from the argument to `run`, while the sequence number 3 is carried over
  // from the raw frame.
  EXPECT_EQ(got->header.frame_id, "r_hand_emf_tx");
  EXPECT_EQ(got->header.seq, 3u);
  ASSERT_EQ(got->poses.size(), 3u);
  expect_position(got->poses[0], {kDist, 0, 0});
  // Channel 1 is given out with confidence 0 and not dropped, which keeps the positions of the
  // others in the array. Channels 0 and 2 are solved as usual.
  EXPECT_EQ(got->poses[1].confidence, 0.0f);
  EXPECT_NEAR(got->poses[2].confidence, 1.0f, 1e-6f);
  EXPECT_TRUE(capture->count_containing(Level::Warn, algorithms::kEmfSolverTarget,
                                        "EMF channel 1 corrected amplitude matrix is not finite") == 1u);
  // Still running: the next frame is solved, even with no receiver left.
  raw.header.seq = 4;
  // Puts back the default amplitude. The confidence of 1 below shows that the NaN left nothing
  // behind in the channel's state.
  raw.data[18 + 4] = 1e-6f;
  ASSERT_TRUE(in_tx.send(shared(raw)).ok());
  got = next_poses(out_rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.seq, 4u);
  EXPECT_NEAR(got->poses[1].confidence, 1.0f, 1e-6f);
  { auto gone = std::move(out_rx); }
  // Sent with no receiver on the output. Unlike the example handler, this task must not end
  // because of it.
  ASSERT_TRUE(in_tx.send(shared(raw)).ok());
  { auto gone = std::move(in_tx); }
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
  // The log line shows that the closed source ended the task, since `is_finished` alone would also
  // be true had the failed send done so.
  EXPECT_TRUE(capture->contains(Level::Debug, emf_poses::kTarget, "EMF poses handler: source closed"));
}

TEST(EmfPosesHandler, UnusableModelWarnsOncePerGeneration) {
  // Declared before the runtime and so destroyed after it, which keeps the directory there while
  // the task may still read the model.
  kivo_sdk::testing::TempHome home;
  // The robot element is never closed, so the file exists but is not well-formed XML and cannot
  // give a usable model.
  kivo_sdk::testing::write_text(home.path() / "models/custom.urdf", "<robot name=\"left_hand\">");
  auto store = params::SdkParamStore::empty("GL-EMF-PLANES", params::kGloveDeviceClass, "u_1");
  ASSERT_TRUE(
      store->set("calibration.hand_model_path", toml::value<std::string>((home.path() / "models/custom.urdf").string()))
          .ok());
  kivo::log::ScopedCapture capture(Level::Trace);
  const auto warnings = [&] {
    return capture->count_containing(Level::Warn, emf_poses::kTarget,
                                     "The selected hand URDF cannot be used for EMF pose correction");
  };
  auto runtime = make_runtime();
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto [out_tx, out_rx] = rt::broadcast::channel<SharedBytes>(emf_poses::kOutputCapacity);
  runtime.spawn(emf_poses::run(std::move(in_rx), std::move(out_tx), algorithms::EmfSolver(emf_calibration(1)),
                               Handedness::Left, "l_hand_emf_tx", store, "GL-EMF-PLANES"));
  // One frame is sent and its pose read before the next, so the warning count afterwards covers
  // exactly three processed frames.
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(in_tx.send(shared(dipole_frame(1))).ok());
    const auto got = next_poses(out_rx);
    ASSERT_TRUE(got);
    expect_position(got->poses[0], {kDist, 0, 0});  // uncorrected, first-frame rule
  }
  // The failed load is remembered for the generation. Trying again on each frame would give three
  // warnings here and read the file each time.
  EXPECT_EQ(warnings(), 1u);
  // A new generation rebuilds (and warns again); the flip is not redone.
  store->mark_hand_model_changed();
  ASSERT_TRUE(in_tx.send(shared(dipole_frame(1))).ok());
  const auto got = next_poses(out_rx);
  ASSERT_TRUE(got);
  // Poses keep coming without a usable model, and the position stays on the side chosen by the
  // first frame.
  expect_position(got->poses[0], {kDist, 0, 0});
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers
