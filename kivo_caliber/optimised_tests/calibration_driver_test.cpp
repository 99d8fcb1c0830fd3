/*
 * Runs the whole hand calibration on synthetic recordings and checks its result, its stderr text
 * and the files it leaves. Each test has two halves: the parent makes fresh directories, starts
 * the same test in a child process with TMPDIR and CALIBER_REPORT_DIR set, and looks at the
 * directories afterwards, while the child calibrates and checks the result. Frames come from
 * recorded(), go through calibrate() and are compared with the known hand, with another run or
 * with an expected error. Leftover files can be judged only by the parent, once the child has
 * ended.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/ik_api.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_writer.hpp"
#include "kivo_testing/caliber/caliber_test_frames.hpp"
#include "kivo_testing/caliber/fit_fixtures.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_caliber {
namespace {

namespace fs = std::filesystem;
using testing::urdf_bones;

// Built on first use and kept for the life of the process, so recorded() and the comparison with
// the true bones work from the same hand.
const testing::SyntheticSet& synthetic() {
  static const testing::SyntheticSet set = testing::synthetic_set();
  return set;
}

// 20 frames per pose, 0.2 mm noise per position component, quaternions of
// random sign and two poses the fit does not need.
CalibrationPoseMap recorded(bool left_hand) {
  testing::FrameOptions opt;
  opt.noise_mm = 0.2;
  opt.flip_signs = true;
  // Six poses of the fit and two extras make 8 poses; with 20 frames each and 5 fingers that is 8
  // * 20 * 5 = 800 quaternions, the count expected in the first progress line.
  opt.extra_poses = true;
  opt.left_hand = left_hand;
  return testing::synthetic_frames(synthetic(), opt);
}

struct Calibration {
  kivo::Result<CalibrationResult, CaliberError> result;
  std::string stderr_text;
};
Calibration calibrate(CalibrationPoseMap map, bool left_hand) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so calls of calibrate() must not overlap; the
  // return below ends the capture for a failed calibration as well as for a good one.
  auto result = calibrate_hand_model(std::move(map), left_hand, false);
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

// Tells the two halves of a test apart: without the variable the test starts the child, with it
// the test calibrates.
bool in_child() { return std::getenv(kivo_testing::kChildTestEnv) != nullptr; }

// Names come in no fixed order and subdirectories are not entered. A missing directory throws, so
// the left-hand test also fails if its report directory was not created.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// "{hand}YYYY-MM-DD-HHMMSS.md".
bool report_name_form(const std::string& name, const std::string& hand) {
  // A # stands for one digit, every other character for itself. With the hand "left_" the form has
  // 5 + 20 = 25 characters, and the length check keeps name[i] in range in the loop.
  const std::string form = hand + "####-##-##-######.md";
  if (name.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (form[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// The synthetic right hand: grade A, small residuals, the recorded bones; a
// second run gives the same texts. No report is asked for (the variable is
// empty) and the temporary URDF file is gone afterwards.
TEST(CalibrateHandModel, FitsTheRecordedRightHand) {
  if (!in_child()) {
    kivo_testing::TempDir tmp("kivo_caliber_tmp_");
    kivo_testing::in_child_with_env({"TMPDIR=" + tmp.path().string(), "CALIBER_REPORT_DIR="}, std::chrono::minutes(9));
    EXPECT_TRUE(entries(tmp.path()).empty());
    return;
  }
  const Calibration run = calibrate(recorded(false), false);
  ASSERT_TRUE(run.result) << run.result.error().debug_string();
  const CalibrationResult& r = *run.result;
  EXPECT_EQ(r.quality.quality_grade, "A");
  EXPECT_LT(r.quality.position_rms_mm, 0.5);
  EXPECT_GE(r.quality.quality_score, 0.85);
  // Eight poses were recorded but only the six of the fit are reported, with palmFlat first and
  // tableTop last.
  ASSERT_EQ(r.quality.poses.size(), 6u);
  EXPECT_EQ(r.quality.poses[0].pose, "palmFlat");
  EXPECT_EQ(r.quality.poses[5].pose, "tableTop");
  const std::vector<double> fitted = urdf_bones(r.urdf_tx_base);
  const std::vector<double> truth = urdf_bones(*generate_calibrated_urdf(synthetic().truth));
  ASSERT_EQ(fitted.size(), truth.size());
  // Both lists are in metres, three bones per finger from the thumb on, so each bone may be off by
  // 1 mm. Bone 4 in a failure message is the second bone of the second finger.
  for (std::size_t i = 0; i < fitted.size(); ++i) EXPECT_NEAR(fitted[i], truth[i], 0.001) << "bone " << i;

  // The two forms of one hand; the wrist-base text builds the live IK solver.
  EXPECT_NE(r.urdf_tx_base.find(R"(<robot name="right_hand">)"), std::string::npos);
  EXPECT_NE(r.urdf_xml().find(R"(<robot name="right_hand">)"), std::string::npos);
  // The texts must be equal byte for byte: moving the base of the wrist form has to reproduce the
  // transmitter form down to the formatting of its numbers.
  EXPECT_EQ(*reroot_to_tx_base(r.urdf_xml()), r.urdf_tx_base);
  EXPECT_TRUE(IkApiSolver::from_urdf_str(r.urdf_xml()));
  for (const Eigen::Vector3d& o : r.rx_coil_offsets) EXPECT_TRUE(o.allFinite());

  // Progress lines; no report line.
  EXPECT_EQ(run.stderr_text.rfind("[INFO] transform_poses: all 800 quaternions are unit", 0), 0u) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("[optimize] "), std::string::npos);
  // The success line and the failure line of a report both carry this prefix, so its absence shows
  // that neither was printed.
  EXPECT_EQ(run.stderr_text.find("[caliber]"), std::string::npos);

  const Calibration again = calibrate(recorded(false), false);
  ASSERT_TRUE(again.result);
  // Compared without a tolerance, so a fit that depended on chance or on state left by the first
  // run would show as a changed digit.
  EXPECT_EQ(again.result->urdf_xml(), r.urdf_xml());
  EXPECT_EQ(again.result->urdf_tx_base, r.urdf_tx_base);
  EXPECT_EQ(again.result->quality.quality_score, r.quality.quality_score);
}

// The same hand recorded as a left hand: the fit of its mirrored frames,
// with the outputs mirrored back. The report names the left hand.
TEST(CalibrateHandModel, ALeftHandIsTheMirroredRightFit) {
  if (!in_child()) {
    kivo_testing::TempDir tmp("kivo_caliber_tmp_");
    kivo_testing::TempDir reports("kivo_caliber_reports_");
    // Neither a nor b exists yet, so the calibration in the child has to create both levels
    // itself.
    kivo_testing::in_child_with_env(
        {"TMPDIR=" + tmp.path().string(), "CALIBER_REPORT_DIR=" + (reports.path() / "a" / "b").string()},
        std::chrono::minutes(9));
    EXPECT_TRUE(entries(tmp.path()).empty());
    const std::vector<std::string> written = entries(reports.path() / "a" / "b");
    // One report for two calibrations, because the child empties the variable during the
    // right-hand fit. The assertion also guards written[0] below.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(report_name_form(written[0], "left_")) << written[0];
    std::ifstream in(reports.path() / "a" / "b" / written[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("| Hand | `left` |\n"), std::string::npos);
    for (const char* section :
         {"## Section 1: Weights & 适用关系\n", "## Section 2: Per-Pose Residual & Weighted Cost\n",
          "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n",
          "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n"}) {
      EXPECT_NE(text.find(section), std::string::npos) << section;
    }
    EXPECT_NE(text.find("### Pose: `tableTop`\n\n| Finger | confidence"), std::string::npos);
    EXPECT_EQ(text.find("IK 子流程失败"), std::string::npos);
    return;
  }
  // The right-hand fit writes no report.
  const std::string report_dir = std::getenv("CALIBER_REPORT_DIR");
  ::setenv("CALIBER_REPORT_DIR", "", 1);
  // The directory was copied into a std::string first, since setenv may invalidate the pointer
  // that getenv returned. It is put back straight after this call, so that the left-hand fit does
  // report.
  const Calibration right = calibrate(recorded(false), false);
  ::setenv("CALIBER_REPORT_DIR", report_dir.c_str(), 1);
  ASSERT_TRUE(right.result);
  const Calibration left = calibrate(recorded(true), true);
  ASSERT_TRUE(left.result) << left.result.error().debug_string();
  const CalibrationResult& l = *left.result;
  const CalibrationResult& r = *right.result;
  for (const std::string* text : {&l.urdf_xml(), &l.urdf_tx_base}) {
    EXPECT_NE(text->find(R"(<robot name="left_hand">)"), std::string::npos);
    EXPECT_EQ(text->find("right_hand"), std::string::npos);
  }
  // Mirroring maps y to -y. A position changes only the sign of its y; a rotation keeps its turn
  // about y and reverses those about x and z. An rpy of (0.1, 0.2, 0.3) therefore becomes (-0.1,
  // 0.2, -0.3).
  constexpr double kTol = 1e-6;
  EXPECT_NEAR(l.emf_base_pos.x(), r.emf_base_pos.x(), kTol);
  EXPECT_NEAR(l.emf_base_pos.y(), -r.emf_base_pos.y(), kTol);
  EXPECT_NEAR(l.emf_base_pos.z(), r.emf_base_pos.z(), kTol);
  EXPECT_NEAR(l.emf_base_rpy.x(), -r.emf_base_rpy.x(), kTol);
  EXPECT_NEAR(l.emf_base_rpy.y(), r.emf_base_rpy.y(), kTol);
  EXPECT_NEAR(l.emf_base_rpy.z(), -r.emf_base_rpy.z(), kTol);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    EXPECT_NEAR(l.rx_coil_offsets[f].x(), r.rx_coil_offsets[f].x(), kTol) << f;
    EXPECT_NEAR(l.rx_coil_offsets[f].y(), -r.rx_coil_offsets[f].y(), kTol) << f;
    EXPECT_NEAR(l.rx_coil_offsets[f].z(), r.rx_coil_offsets[f].z(), kTol) << f;
  }
  EXPECT_EQ(l.quality.quality_grade, r.quality.quality_grade);
  // A mirror keeps distances, so the residuals of the two fits must agree although their
  // coordinates differ in sign.
  EXPECT_NEAR(l.quality.position_rms_mm, r.quality.position_rms_mm, 1e-6);
  EXPECT_TRUE(IkApiSolver::from_urdf_str(l.urdf_xml()));
  EXPECT_NE(left.stderr_text.find("[caliber] basic report written: "), std::string::npos) << left.stderr_text;
}

// A report directory under a regular file: the failure line, the result as
// without a report.
TEST(CalibrateHandModel, AReportThatCannotBeWrittenLeavesTheResult) {
  if (!in_child()) {
    kivo_testing::TempDir tmp("kivo_caliber_tmp_");
    { std::ofstream(tmp.path() / "plain") << "x"; }
    kivo_testing::in_child_with_env(
        {"TMPDIR=" + tmp.path().string(), "CALIBER_REPORT_DIR=" + (tmp.path() / "plain" / "reports").string()},
        std::chrono::minutes(9));
    // Only the file the parent put there remains: the temporary URDF is gone and the failed report
    // left nothing beside it.
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"plain"});
    return;
  }
  const Calibration run = calibrate(recorded(false), false);
  ASSERT_TRUE(run.result);
  EXPECT_NE(run.stderr_text.find("[caliber] basic report write failed: "), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.result->quality.quality_grade, "A");
}

// Not-a-number positions are refused before the fit, naming the first frame
// that holds one, not turned into a hand model holding NaN; no report is
// written and no temporary file is left.
TEST(CalibrateHandModel, NonFiniteFramesAreRefusedBeforeTheFit) {
  if (!in_child()) {
    kivo_testing::TempDir tmp("kivo_caliber_tmp_");
    // Both variables name one directory, so the single emptiness check covers a leftover temporary
    // file as well as an unwanted report.
    kivo_testing::in_child_with_env({"TMPDIR=" + tmp.path().string(), "CALIBER_REPORT_DIR=" + tmp.path().string()},
                                    std::chrono::minutes(9));
    EXPECT_TRUE(entries(tmp.path()).empty());
    return;
  }
  CalibrationPoseMap map = recorded(false);
  for (auto& [name, frames] : map) {
    for (auto& frame : frames) {
      // Every position is spoilt, so the expected message also fixes which one is named: frame 0
      // and the thumb.
      for (auto& p : frame.poses) p.pose.position = {NAN, NAN, NAN};
    }
  }
  const Calibration run = calibrate(std::move(map), false);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().to_string(),
            "pose 'flat_open' frame 0: finger 'thumb' has a non-finite position or orientation");
  EXPECT_EQ(run.result.error().debug_string(), R"(NonFiniteFrame { pose: "flat_open", frame: 0, finger: "thumb" })");
}

// A temporary directory that cannot be written ends the call before the
// evaluation.
TEST(CalibrateHandModel, NoTemporaryFileNoResult) {
  if (!in_child()) {
    kivo_testing::TempDir tmp("kivo_caliber_tmp_");
    kivo_testing::in_child_with_env({"TMPDIR=" + (tmp.path() / "missing").string(), "CALIBER_REPORT_DIR="},
                                    std::chrono::minutes(9));
    // Also shows that the calibration does not create the missing directory to get its file.
    EXPECT_TRUE(entries(tmp.path()).empty());
    return;
  }
  const Calibration run = calibrate(recorded(false), false);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().to_string(), "io error during tempfile create");
}

}  // namespace
}  // namespace kivo_caliber
