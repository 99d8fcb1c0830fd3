/*
 * Tests how recorded coil frames, keyed by the executor's pose names, become the six solver poses
 * of the fit. A test typically starts from identity_frames, alters one pose, frame or finger, and
 * runs transform_poses, which checks the quaternions, refuses faulty input, averages the frames of
 * a pose, converts metres to millimetres, mirrors a left hand and attaches the angle priors. The
 * result is either the poses in the fit's order or an error, and the quaternion check reports
 * separately on standard error. The last test writes random recordings with their results as JSON
 * for a comparison in Python.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include <Eigen/Geometry>

#include <nlohmann/json.hpp>

#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_testing/caliber/caliber_test_frames.hpp"

namespace kivo_caliber {
namespace {

using kivo_core::schemas::EmfPoseArray;
using testing::identity_frame;
using testing::identity_frames;

// The message stores x, y, z, w, while Eigen's constructor takes w first. The cast to float leaves
// errors near 1e-7, which is why rotations are compared to 1e-6 and not to double precision.
kivo_core::schemas::Quaternion<float> quat(const Eigen::Quaterniond& q) {
  return {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()), static_cast<float>(q.w())};
}

// transform_poses with its standard-error line.
struct Transformed {
  kivo::Result<std::vector<SolverPose>, CaliberError> poses;
  // Everything written to standard error during the call, including the newline; empty if nothing
  // was written.
  std::string line;
};
// GoogleTest allows one capture of standard error at a time, so a capture must be fetched before
// the next one starts. The other tests that capture by hand follow the same pairing.
Transformed transform(const CalibrationPoseMap& map, bool left = false) {
  ::testing::internal::CaptureStderr();
  auto poses = transform_poses(map, left);
  return {std::move(poses), ::testing::internal::GetCapturedStderr()};
}

TEST(RequiredPoses, TheSixPosesInTheFitsOrder) {
  // Later tests index the solver poses by this order: 0 is the flat hand, 1 to 4 are the pinches
  // from index to pinky, 5 is the table top.
  EXPECT_EQ(required_poses(), (std::vector<std::string>{"flat_open", "pinch_index", "pinch_middle", "pinch_ring",
                                                        "pinch_pinky", "four_finger_bend_90"}));
}

// The poses are taken one after the other: the first fault in that order is
// the one reported, with the executor's name and the frame's index.
TEST(TransformPoses, TheFirstFaultyPoseInTheFitsOrderFails) {
  struct Case {
    const char* what;
    CalibrationPoseMap map;
    std::string text;
  };
  // This map has two faults, four fingers in flat_open and no pinch_index. A check for missing
  // poses ahead of the frames would report the second one, so the expected text fixes the order of
  // the checks.
  CalibrationPoseMap short_flat{{"flat_open", {identity_frame(4)}}};
  CalibrationPoseMap empty_ring = identity_frames();
  empty_ring["pinch_ring"].clear();
  CalibrationPoseMap six_in_table = identity_frames();
  // Frame 0 is well formed, so the reported index must be 1 and not simply the first frame.
  six_in_table["four_finger_bend_90"] = {identity_frame(), identity_frame(6)};
  const Case cases[] = {
      {"empty map", {}, "missing required pose: flat_open"},
      {"4 fingers, next pose missing", short_flat, "pose 'flat_open' frame 0: expected 5 fingers, got 4"},
      {"no frames", empty_ring, "pose 'pinch_ring' has no frames"},
      {"6 fingers in frame 1", six_in_table, "pose 'four_finger_bend_90' frame 1: expected 5 fingers, got 6"},
  };
  for (const Case& c : cases) {
    const Transformed t = transform(c.map);
    ASSERT_FALSE(t.poses) << c.what;
    EXPECT_EQ(t.poses.error().to_string(), c.text) << c.what;
  }
  // The error's fields are checked as well as its text, because callers can read them without
  // parsing the message. The type is asserted first, since get_if gives a null pointer for any
  // other alternative.
  const Transformed t = transform(six_in_table);
  ASSERT_TRUE(t.poses.error().is<CaliberError::FingerCount>());
  const auto& e = *t.poses.error().get_if<CaliberError::FingerCount>();
  EXPECT_EQ(e.frame, 1u);
  EXPECT_EQ(e.expected, 5u);
  EXPECT_EQ(e.actual, 6u);
}

// A NaN or infinite coordinate anywhere in a required pose's frames is
// refused before anything is averaged or fitted, naming the executor's pose,
// the frame and the finger; the calibration itself ends with that text.
TEST(TransformPoses, NonFiniteFramesAreRefused) {
  struct Case {
    float value;
    bool orientation;  // the value replaces the quaternion's y, else the position's z
  };
  std::vector<Case> cases;
  for (const float v : {NAN, INFINITY, -INFINITY}) {
    for (const bool orientation : {false, true}) cases.push_back({v, orientation});
  }
  for (const Case& c : cases) {
    CalibrationPoseMap map = identity_frames();
    // Four frames put the fault at index 2, neither the first nor the last, so an average over the
    // frames or a check of one end would not pass unnoticed. Entry 3 of a frame is the ring
    // finger.
    map["pinch_middle"].assign(4, identity_frame());
    auto& pose = map["pinch_middle"][2].poses[3].pose;
    if (c.orientation) pose.orientation.y = c.value;
    else pose.position[2] = c.value;
    // Only labels a failing case; the error text itself does not depend on which value was bad.
    const std::string what = std::string(c.orientation ? "orientation " : "position ") + std::to_string(c.value);
    const std::string text = "pose 'pinch_middle' frame 2: finger 'ring' has a non-finite position or orientation";
    const Transformed t = transform(map);
    ASSERT_FALSE(t.poses) << what;
    EXPECT_EQ(t.poses.error().to_string(), text) << what;
    const auto* e = t.poses.error().get_if<CaliberError::NonFiniteFrame>();
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->pose, "pinch_middle");
    EXPECT_EQ(e->frame, 2u);
    EXPECT_EQ(e->finger, "ring");
    ::testing::internal::CaptureStderr();
    // The full calibration must hand on the same error unchanged instead of starting a fit on the
    // bad frame.
    const auto calibrated = calibrate_hand_model(map, false, false);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(calibrated) << what;
    EXPECT_EQ(calibrated.error().to_string(), text) << what;
  }
  // Poses the fit does not use are not looked at.
  CalibrationPoseMap map = identity_frames();
  // "fist" is not among the required poses, so its NaN position must not make the transform fail.
  map["fist"] = {identity_frame()};
  map["fist"][0].poses[0].pose.position[0] = NAN;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(transform_poses(map, false));
  ::testing::internal::GetCapturedStderr();
}

TEST(TransformPoses, NamesPriorsAndOneFrameRotations) {
  CalibrationPoseMap map = identity_frames();
  // A general rotation on all three axes makes a transposed matrix or swapped quaternion
  // components visible, which an identity would hide.
  const Eigen::Quaterniond q = Eigen::Quaterniond(rpy_matrix(0.3, -0.2, 1.1));
  map["pinch_middle"][0].poses[2].pose.orientation = quat(q);
  map["pinch_middle"][0].poses[2].pose.position = {0.01f, -0.02f, 0.25f};
  const Transformed t = transform(map);
  ASSERT_TRUE(t.poses);
  const auto& poses = *t.poses;
  ASSERT_EQ(poses.size(), 6u);
  const char* names[] = {"palmFlat",       "pinchLoop_index", "pinchLoop_middle",
                         "pinchLoop_ring", "pinchLoop_pinky", "tableTop"};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(poses[k].name, names[k]);
    EXPECT_EQ(poses[k].emf.size(), 5u);
  }
  // The flat pose has a reference that pulls on the fit and no starting angles; the pinches and
  // the table top have starting angles and no reference.
  EXPECT_EQ(poses[0].theta_ref, std::vector<double>(21, 0.0));
  EXPECT_FALSE(poses[0].theta_init);
  // The thumb's five values come first, then 0.26, 0, 0.35, 0.17 for each of the four fingers.
  const std::vector<double> pinch = {0,    0.26, 0,    0.35, 0.17, 0.26, 0,    0.35, 0.17, 0.26, 0,
                                     0.35, 0.17, 0.26, 0,    0.35, 0.17, 0.26, 0,    0.35, 0.17};
  // The thumb's values are those of a pinch; each finger has pi / 2 at its first joint and zeros
  // after it.
  const std::vector<double> table = {0,    0.26,
                                     0,    0.35,
                                     0.17, std::numbers::pi / 2,
                                     0,    0,
                                     0,    std::numbers::pi / 2,
                                     0,    0,
                                     0,    std::numbers::pi / 2,
                                     0,    0,
                                     0,    std::numbers::pi / 2,
                                     0,    0,
                                     0};
  for (std::size_t k = 1; k < 5; ++k) {
    EXPECT_EQ(poses[k].theta_init, pinch) << k;
    EXPECT_FALSE(poses[k].theta_ref);
  }
  EXPECT_EQ(poses[5].theta_init, table);
  // pinch_middle is solver pose 2 and the altered coil is entry 2. With a single frame the average
  // is that frame itself, so 0.01, -0.02, 0.25 m must come back as 10, -20, 250 mm.
  const EmfObservation& o = poses[2].emf[2];
  EXPECT_NEAR((o.pos - Eigen::Vector3d(10, -20, 250)).norm(), 0, 1e-4);
  EXPECT_NEAR((o.rot - q.toRotationMatrix()).norm(), 0, 1e-6);
}

// q and -q have one rotation; the mean outer product does not see the sign.
TEST(TransformPoses, OppositeQuaternionsAverageToTheirRotation) {
  CalibrationPoseMap map = identity_frames();
  const Eigen::Quaterniond q = Eigen::Quaterniond(rpy_matrix(-0.7, 0.4, 2.5));
  EmfPoseArray a = identity_frame(), b = identity_frame();
  a.poses[1].pose.orientation = quat(q);
  // Adding the components of q and -q would cancel to zero, so a plain mean of quaternions has no
  // direction to return here.
  b.poses[1].pose.orientation = quat(Eigen::Quaterniond(-q.w(), -q.x(), -q.y(), -q.z()));
  a.poses[1].pose.position = {0.1f, 0.2f, 0.3f};
  // The positions average per coordinate: (0.1 + 0.3) / 2 = 0.2 m, that is 200 mm on each axis.
  b.poses[1].pose.position = {0.3f, 0.2f, 0.1f};
  map["flat_open"] = {a, b};
  const Transformed t = transform(map);
  ASSERT_TRUE(t.poses);
  const EmfObservation& o = (*t.poses)[0].emf[1];
  EXPECT_NEAR((o.rot - q.toRotationMatrix()).norm(), 0, 1e-6);
  EXPECT_NEAR((o.pos - Eigen::Vector3d(200, 200, 200)).norm(), 0, 1e-4);
}

// Close rotations average to the rotation between them.
TEST(AverageRotation, TwoRotationsAboutOneAxisMeetHalfway) {
  // average_rotation takes its quaternions with w first, unlike the message order.
  const auto wxyz = [](const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); };
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -1).normalized();
  const Eigen::Quaterniond a(Eigen::AngleAxisd(0.2, axis)), b(Eigen::AngleAxisd(0.6, axis));
  const Eigen::Matrix3d mean = average_rotation({wxyz(a), wxyz(b)});
  // Equal weights on one axis put the mean at (0.2 + 0.6) / 2 = 0.4 rad. No float is involved, so
  // the tolerance can be 1e-12.
  EXPECT_NEAR((mean - Eigen::AngleAxisd(0.4, axis).toRotationMatrix()).norm(), 0, 1e-12);
}

TEST(TransformPoses, QuaternionCheckLines) {
  // 6 poses x 20 frames x 5 fingers = 600 quaternions.
  const auto frames = [](std::size_t n) {
    CalibrationPoseMap map;
    for (const std::string& name : required_poses()) map[name].assign(n, identity_frame());
    return map;
  };
  {
    const Transformed t = transform(frames(20));
    EXPECT_EQ(t.line, "[INFO] transform_poses: all 600 quaternions are unit (max |norm - 1| = 0.00e0)\n");
  }
  {
    CalibrationPoseMap map = frames(20);
    // Map order is by name: four_finger_bend_90 is met first.
    map["pinch_ring"][7].poses[3].pose.orientation = {0, 0, 0, 1.001f};
    // The deviations are 0.001, 0.0002 and 0.0005. The maximum comes from pinch_ring while the
    // first fault met is this one, so the line must track the two separately; 3 of 600 is 0.50%.
    map["four_finger_bend_90"][2].poses[4].pose.orientation = {0, 0, 0, 1.0002f};
    map["pinch_index"][0].poses[0].pose.orientation = {0, 0, 0, 0.9995f};
    const Transformed t = transform(map);
    ASSERT_TRUE(t.poses);
    EXPECT_EQ(t.line,
              "[WARN] transform_poses: non-unit quaternions detected: 3/600 (0.50%), max |norm - 1| = "
              "1.00e-3, first at pose='four_finger_bend_90' frame=2 finger=4 norm=1.000200\n");
  }
  {
    // A norm of 2 is reported and used normalised.
    CalibrationPoseMap map = frames(1);
    const Eigen::Quaterniond q = Eigen::Quaterniond(rpy_matrix(0.1, 0.2, 0.3));
    // Scaling all four components by 2 leaves the rotation unchanged and moves only the norm, so
    // the deviation is 2 - 1 = 1.
    map["pinch_index"][0].poses[0].pose.orientation = {static_cast<float>(2 * q.x()), static_cast<float>(2 * q.y()),
                                                       static_cast<float>(2 * q.z()), static_cast<float>(2 * q.w())};
    const Transformed t = transform(map);
    ASSERT_TRUE(t.poses);
    EXPECT_NE(t.line.find("1/30 (3.33%), max |norm - 1| = 1.00e0, first at pose='pinch_index' frame=0 finger=0 "
                          "norm=2.000000\n"),
              std::string::npos)
        << t.line;
    EXPECT_NEAR(((*t.poses)[1].emf[0].rot - q.toRotationMatrix()).norm(), 0, 1e-6);
  }
  {
    // A NaN component is reported, not taken for a unit quaternion.
    CalibrationPoseMap map = frames(1);
    // NaN fails every ordered comparison, so a plain test for a large deviation would miss it. The
    // pinch_ring quaternion met afterwards deviates by 1, and the reported maximum must stay NaN.
    // The line is still written although a NaN component makes the transform itself fail.
    map["pinch_pinky"][0].poses[2].pose.orientation = {0, NAN, 0, 1};
    map["pinch_ring"][0].poses[1].pose.orientation = {0, 0, 0, 2};
    const Transformed t = transform(map);
    EXPECT_EQ(t.line,
              "[WARN] transform_poses: non-unit quaternions detected: 2/30 (6.67%), max |norm - 1| = NaN, "
              "first at pose='pinch_pinky' frame=0 finger=2 norm=NaN\n");
  }
  {
    // Nothing to check, nothing written.
    EXPECT_EQ(transform({}).line, "");
    // A frame without fingers contributes no quaternion, so the count is zero just as for an empty
    // map. Both maps are refused, but only the log line matters here.
    EXPECT_EQ(transform({{"flat_open", {EmfPoseArray{}}}}).line, "");
  }
}

// Poses the fit does not need take part in the check and are otherwise
// ignored.
TEST(TransformPoses, OtherPosesAreCheckedOnly) {
  CalibrationPoseMap map = identity_frames();
  // Three fingers would be an error in a required pose. Here they merely raise the count from 30
  // to 33, and the one norm of 3 gives 1 / 33 = 3.03%.
  map["thumb_to_index_dip"] = {identity_frame(3)};
  map["thumb_to_index_dip"][0].poses[1].pose.orientation = {0, 0, 0, 3};
  const Transformed t = transform(map);
  ASSERT_TRUE(t.poses);
  EXPECT_EQ(t.poses->size(), 6u);
  EXPECT_NE(t.line.find("1/33 (3.03%)"), std::string::npos) << t.line;
  EXPECT_NE(t.line.find("pose='thumb_to_index_dip' frame=0 finger=1 norm=3.000000"), std::string::npos) << t.line;
}

TEST(TransformPoses, ALeftHandIsMirroredThroughTheXzPlane) {
  CalibrationPoseMap map = identity_frames();
  map["pinch_pinky"][0].poses[3].pose.position = {0.010f, 0.020f, 0.030f};
  const Eigen::Quaterniond q = Eigen::Quaterniond(rpy_matrix(0.4, -0.5, 0.6));
  map["pinch_pinky"][0].poses[4].pose.orientation = quat(q);
  const Transformed t = transform(map, true);
  ASSERT_TRUE(t.poses);
  const SolverPose& pose = (*t.poses)[4];
  EXPECT_NEAR((pose.emf[3].pos - Eigen::Vector3d(10, -20, 30)).norm(), 0, 1e-4);
  EXPECT_TRUE(pose.emf[3].rot.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  // Mirroring y maps a rotation R to S R S. Having S on both sides keeps the determinant at +1,
  // and it reverses turns about x and z but not about y: roll, pitch, yaw of 0.4, -0.5, 0.6 become
  // -0.4, -0.5, -0.6.
  const Eigen::Matrix3d s = Eigen::Vector3d(1, -1, 1).asDiagonal();
  EXPECT_NEAR((pose.emf[4].rot - s * q.toRotationMatrix() * s).norm(), 0, 1e-6);
  // The priors are the same for both hands; only the observations are mirrored.
  EXPECT_EQ(pose.theta_init, (*transform(map).poses)[4].theta_init);
}

// Random recordings (1 to 30 frames a pose, rotations spread by up to 0.3 rad
// about a common one, random signs and norms, both hands) and their solver
// poses, for pose_average_numpy.py.
TEST(TransformPosesReference, WriteCasesForNumpy) {
  // The variable gives the output path. Without it the test is skipped, so an ordinary run writes
  // no file.
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by pose_average_numpy.py";
  std::mt19937_64 rng(102);
  std::uniform_real_distribution<double> u(-1, 1);
  nlohmann::json cases = nlohmann::json::array();
  for (int set = 0; set < 60; ++set) {
    const bool left = set % 2 == 1;
    // u + 1 lies in [0, 2), so the product truncates to 0 to 29 and the count is 1 to 30. Every
    // tenth recording is held at one frame to keep the case without averaging covered.
    const std::size_t frames = set % 10 == 0 ? 1 : 1 + static_cast<std::size_t>((u(rng) + 1) * 15);
    CalibrationPoseMap map;
    for (const std::string& name : required_poses()) {
      std::vector<EmfPoseArray> list;
      std::vector<Eigen::Matrix3d> centre;
      // Each finger of a pose has its own common rotation, which its frames are then spread
      // around.
      for (int f = 0; f < 5; ++f) centre.push_back(rpy_matrix(3 * u(rng), 1.5 * u(rng), 3 * u(rng)));
      for (std::size_t i = 0; i < frames; ++i) {
        EmfPoseArray frame;
        for (int f = 0; f < 5; ++f) {
          const Eigen::Quaterniond q(rpy_matrix(0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng)) * centre[f]);
          // A random sign and a norm within 1% of 1 exercise both the indifference to the sign and
          // the normalisation.
          const double scale = (u(rng) > 0 ? 1 : -1) * (1 + 0.01 * u(rng));
          kivo_core::schemas::EmfPose p;
          p.pose.position = {static_cast<float>(0.3 * u(rng)), static_cast<float>(0.3 * u(rng)),
                             static_cast<float>(0.3 * u(rng))};
          p.pose.orientation = {static_cast<float>(scale * q.x()), static_cast<float>(scale * q.y()),
                                static_cast<float>(scale * q.z()), static_cast<float>(scale * q.w())};
          frame.poses.push_back(p);
        }
        list.push_back(std::move(frame));
      }
      map[name] = std::move(list);
    }
    // Every sixth recording has one NaN or infinite coordinate somewhere
    // (written as null) and must be refused.
    const bool broken = set % 6 == 5;
    if (broken) {
      // Maps a draw to an index from 0 to n - 1, for example u = 0.5 and n = 6 to 4.5 and so to 4.
      // The min guards against rounding up to n.
      const auto pick = [&](std::size_t n) { return std::min(n - 1, static_cast<std::size_t>((u(rng) + 1) / 2 * n)); };
      auto& frame = map[required_poses()[pick(6)]][pick(frames)];
      auto& pose = frame.poses[pick(5)].pose;
      // The pointers lead into the map itself, so the bad value reaches both the transform and the
      // recorded JSON.
      float* values[] = {&pose.position[0],   &pose.position[1],   &pose.position[2],  &pose.orientation.x,
                         &pose.orientation.y, &pose.orientation.z, &pose.orientation.w};
      const float bad[] = {NAN, INFINITY, -INFINITY};
      *values[pick(7)] = bad[pick(3)];
    }
    ::testing::internal::CaptureStderr();
    const auto poses = transform_poses(map, left);
    ::testing::internal::GetCapturedStderr();
    // Asserting here also protects the later reads: poses is dereferenced only for intact
    // recordings and its error is read only for broken ones.
    ASSERT_EQ(static_cast<bool>(poses), !broken) << set;
    nlohmann::json recorded = nlohmann::json::array(), solved = nlohmann::json::array();
    // Recorded frames and solver poses are written in the same required order, so entry k of one
    // belongs to entry k of the other.
    for (std::size_t k = 0; k < 6; ++k) {
      nlohmann::json pose_frames = nlohmann::json::array();
      for (const EmfPoseArray& frame : map[required_poses()[k]]) {
        nlohmann::json fingers = nlohmann::json::array();
        for (const auto& p : frame.poses) {
          const auto& q = p.pose.orientation;
          fingers.push_back(
              {{"p", {p.pose.position[0], p.pose.position[1], p.pose.position[2]}}, {"q", {q.x, q.y, q.z, q.w}}});
        }
        pose_frames.push_back(fingers);
      }
      recorded.push_back(pose_frames);
      // A broken recording has no solver poses, but its frames are still written in full so that
      // the script can look for the fault.
      if (broken) continue;
      nlohmann::json obs = nlohmann::json::array();
      for (const EmfObservation& o : (*poses)[k].emf) {
        nlohmann::json r = nlohmann::json::array();
        // The rotation is written row by row as nested lists, which NumPy reads as a 3 by 3 array
        // without transposing.
        for (int i = 0; i < 3; ++i) r.push_back({o.rot(i, 0), o.rot(i, 1), o.rot(i, 2)});
        obs.push_back({{"pos", {o.pos.x(), o.pos.y(), o.pos.z()}}, {"rot", r}});
      }
      solved.push_back(obs);
    }
    if (broken) {
      cases.push_back({{"left", left}, {"frames", recorded}, {"error", poses.error().to_string()}});
    } else {
      cases.push_back({{"left", left}, {"frames", recorded}, {"poses", solved}});
    }
  }
  std::ofstream file(out);
  file << cases.dump();
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_caliber
