/*
 * Checks the calibration report from its figures to its written text: the quality score and grade,
 * the tables of the four sections, the file stem, and the IK rows behind Section 3. The report
 * tests share one synthetic right hand, built once by fixture(); report_of() turns it into a
 * report, and section() cuts the written text so that a check can look at one part. A test varies
 * the wrist-base text or the start model, so a difference in the output can be traced to that
 * input. Exact strings are compared, so a change of wording or number format in the writer has to
 * be repeated here.
 */
#include "kivo_caliber/calibration_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/ik_report.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"
#include "kivo_testing/caliber/urdf_hand_fixtures.hpp"

namespace kivo_caliber {
namespace {

// NaN equals nothing, itself included, so an expected NaN has to be checked with isnan and not
// with a tolerance.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// The rows fix a weighted sum of 0.7 for position, 0.15 for rotation and 0.15 for hyperextension,
// whose parts reach zero at 5 mm, 30 degrees and 15 joints. For 2.5, 15 and 0 that is 0.7 * 0.5 +
// 0.15 * 0.5 + 0.15 = 0.575. The row with 50, 300 and 40 shows that a part stops at zero and does
// not turn negative.
TEST(CalibrationQuality, ScoreAndGrade) {
  struct Case {
    double pos, rot;
    std::size_t hyper;
    double score;
    const char* grade;
  };
  const Case cases[] = {
      {2.5, 15, 0, 0.575, "C"}, {0, 0, 0, 1.0, "A"},   {5, 30, 15, 0.0, "D"},
      {50, 300, 40, 0.0, "D"},  {0, 0, 15, 0.85, "A"}, {kNotANumber, 0, 0, kNotANumber, "D"},
  };
  for (const Case& c : cases) {
    const double score = quality_score(c.pos, c.rot, c.hyper);
    // A NaN input must come through as a NaN score, and the grade check below still expects "D"
    // for it.
    if (std::isnan(c.score)) {
      EXPECT_TRUE(std::isnan(score));
    } else {
      EXPECT_NEAR(score, c.score, 1e-12) << c.pos << " " << c.rot << " " << c.hyper;
    }
    // The grade is taken from the computed score, not the table's. In the row 0, 0, 15 the sum 0.7
    // + 0.15 must therefore not round to below 0.85, or its "A" is lost.
    EXPECT_EQ(quality_grade(score), c.grade) << c.pos << " " << c.rot << " " << c.hyper;
  }
  // The thresholds belong to the better grade.
  EXPECT_EQ(quality_grade(0.85), "A");
  EXPECT_EQ(quality_grade(0.7), "B");
  EXPECT_EQ(quality_grade(0.5), "C");
  // The nearest double below 0.5 shows that the limit is compared without any tolerance.
  EXPECT_EQ(quality_grade(std::nextafter(0.5, 0.0)), "D");
}

TEST(CalibrationQuality, MeansOverThePoses) {
  std::vector<PoseEvaluation> evals(2);
  evals[0].name = "palmFlat";
  evals[0].pos_rms_mm = 2;
  evals[0].rot_rms_deg = 10;
  evals[0].hyperext_count = 1;
  evals[1].name = "tableTop";
  evals[1].pos_rms_mm = 3;
  evals[1].rot_rms_deg = 20;
  evals[1].hyperext_count = 2;
  // Position and rotation are averaged over the poses, (2 + 3) / 2 = 2.5 and (10 + 20) / 2 = 15,
  // while hyperextended joints are added up, 1 + 2 = 3.
  const CalibrationQuality q = calibration_quality(evals);
  EXPECT_DOUBLE_EQ(q.position_rms_mm, 2.5);
  EXPECT_DOUBLE_EQ(q.rotation_rms_deg, 15);
  EXPECT_EQ(q.hyperext_joints, 3u);
  // Three joints out of 15 leave 1 - 3 / 15 = 0.8 of the last part, so the score is 0.35 + 0.075 +
  // 0.12 = 0.545.
  EXPECT_NEAR(q.quality_score, 0.7 * 0.5 + 0.15 * 0.5 + 0.15 * 0.8, 1e-12);
  ASSERT_EQ(q.poses.size(), 2u);
  EXPECT_EQ(q.poses[1].pose, "tableTop");
  EXPECT_EQ(q.poses[1].hyperext_joints, 2u);
}

// The calibrated hand is the truth: its wrist-base URDF and the synthetic
// poses with the truth's angles.
struct Fixture {
  // The order of the members matters: each initialiser reads the one before it, and members are
  // initialised in the order of declaration.
  testing::SyntheticSet set = testing::synthetic_set();
  std::string tx_base = testing::tx_base_urdf(set.truth);
  std::string wrist_base = *reroot_to_wrist_base(tx_base);
};
// Built at the first call and shared by the tests as const. A test that needs another start model
// copies the truth and changes the copy.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The chains always come from the fixture's transmitter-based text; wrist_base is passed on to the
// report alone. A test can thus hand in a mirrored or unsuitable wrist-base text without touching
// the chains. A failure to build the chains is thrown, which ends the calling test.
CalibrationReport report_of(std::string_view wrist_base, const HandModel& start) {
  const Fixture& f = fixture();
  auto chains = UrdfHandModel::from_str(f.tx_base, "fixture");
  if (!chains) throw std::runtime_error(chains.error());
  return build_calibration_report(start, f.set.truth, f.set.poses, f.set.angles, CostWeights{}, builtin_joint_limits(),
                                  wrist_base, *chains);
}

// Returns the text from the first `from` up to, but without, the first `to`; an empty `to` means
// the end of the text. A missing heading, or a `to` that comes before `from`, gives an empty
// string.
std::string section(const std::string& text, std::string_view from, std::string_view to) {
  const auto a = text.find(from);
  const auto b = to.empty() ? text.size() : text.find(to);
  if (a == std::string::npos || b == std::string::npos || b < a) return {};
  return text.substr(a, b - a);
}

TEST(CalibrationReport, SectionsAndNumberForms) {
  const Fixture& f = fixture();
  const CalibrationReport report = report_of(f.wrist_base, f.set.truth);
  const std::string text = write_calibration_report(report);
  // rfind with position 0 can match at the very start only, so this is a test for a prefix.
  EXPECT_EQ(text.rfind("# 基础矫正报告\n\n| 字段 | 值 |\n|------|------|\n| Hand | `right` |\n| Timestamp | ", 0), 0u);
  // The time differs from run to run, so its shape is checked and not its value.
  EXPECT_TRUE(std::regex_match(report.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(report_file_stem(report), std::regex(R"(right_\d{4}-\d\d-\d\d-\d{6})")));
  EXPECT_NE(text.find("### σ 值表（19 项）\n\n"), std::string::npos);
  EXPECT_NE(text.find("| `sigma_emf_pos` | mm | 1.0000 | 1.0000 | EMF 线圈位置（per-pose × 5 指） |\n"),
            std::string::npos);
  // The weight column is 1 / sigma²: 10 degrees are 0.1745 rad, and 1 / 0.17453² gives 32.828. An
  // infinite sigma therefore shows the weight 0 in the rows below.
  EXPECT_NE(text.find("| `sigma_emf_rot` | rad | 0.1745 (10.0°) | 32.8281 | "), std::string::npos);
  // Switched-off terms.
  EXPECT_NE(text.find("| `sigma_emf_base_abs` | mm | inf | 0.0000 | "), std::string::npos);
  EXPECT_NE(text.find("| `sigma_emf_tx_rpy` | rad | inf (inf°) | 0.0000 | "), std::string::npos);
  EXPECT_NE(text.find("| `enable_legacy_skeleton_meta_ratio` | `true` | "), std::string::npos);
  EXPECT_NE(text.find("| mcp_x_zero (PIP.x 对齐 meta.x) | ✅ | ❌ | ✅ |\n"), std::string::npos);
  EXPECT_NE(text.find("| emf_tx_pitch 紧拉到 base | `sigma_emf_tx_pitch` | emf_tx_rpy.pitch |\n"), std::string::npos);
  EXPECT_NE(text.find("### Pose: `pinchLoop_ring`\n\n**表 A：各 cost 项**\n\n"), std::string::npos);
  EXPECT_NE(text.find("| **该 pose 合计** | — | **"), std::string::npos);
  EXPECT_NE(text.find("### 全局汇总\n\n"), std::string::npos);
  EXPECT_NE(text.find("| **总和** | **"), std::string::npos);

  // The IK check of the truth's own poses: every finger found.
  const std::string ik = section(text, "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n", "## Section 4");
  // An empty section means that a heading was not found, and the checks below would then fail
  // without saying why.
  ASSERT_FALSE(ik.empty());
  EXPECT_NE(ik.find("### Pose: `palmFlat`\n\n| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | "
                    "hyperext | theta (deg) |\n|--------|"),
            std::string::npos);
  // The thumb has five joints, hence five signed angles with one decimal each. Whether it counts
  // as hyperextended is left open.
  EXPECT_TRUE(
      std::regex_search(ik, std::regex(R"(\| thumb \| [01]\.\d{3} \| \d+\.\d\d \| \d+\.\d\d \| (yes|—) \| )"
                                       R"(\[[+-]\d+\.\d, [+-]\d+\.\d, [+-]\d+\.\d, [+-]\d+\.\d, [+-]\d+\.\d\] \|)")))
      << ik;
  EXPECT_NE(ik.find("\n**汇总**：avg_conf = "), std::string::npos);

  // The start model is the fitted one: every delta is +0.0000.
  const std::string params = section(text, "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n\n", "");
  EXPECT_NE(
      params.find("> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。\n"
                  "> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。\n\n"
                  "| 字段名 | 单位 | init | opt | Δ |\n|--------|------|------|-----|---|\n| `emf_tx_pos.x` | mm | "),
      std::string::npos);
  std::size_t rows = 0;
  // Counts the rows that end in a zero delta, searching on from one character past the last hit.
  // The 6 transmitter values and 5 * 11 finger values make 61 rows.
  for (std::size_t at = params.find("| +0.0000 |\n"); at != std::string::npos;
       at = params.find("| +0.0000 |\n", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, NUM_PARAMS);
  EXPECT_EQ(text.substr(text.size() - 3), "|\n\n");
}

TEST(CalibrationReport, SignedDeltasAndALeftHand) {
  const Fixture& f = fixture();
  HandModel start = f.set.truth;
  // Delta is opt minus init, so raising the start value by 1.25 must show as -1.2500, and lowering
  // the distal bone by 0.5 as +0.5000.
  start.emf_tx_pos.x() += 1.25;
  start.thumb.bones.distal -= 0.5;
  const std::string left = *mirror_urdf_y(f.wrist_base);
  const CalibrationReport report = report_of(left, start);
  EXPECT_EQ(report.hand, "left");
  EXPECT_EQ(report_file_stem(report).rfind("left_", 0), 0u);
  const std::string text = write_calibration_report(report);
  EXPECT_NE(text.find("| Hand | `left` |\n"), std::string::npos);
  EXPECT_NE(text.find("| -1.2500 |\n"), std::string::npos);
  EXPECT_NE(text.find("| +0.5000 |\n"), std::string::npos);
  // The error line of Section 3 must be absent, so the IK check also ran on the mirrored text.
  EXPECT_EQ(text.find("IK 子流程失败"), std::string::npos);
}

TEST(CalibrationReport, FileStemFromTheTimestamp) {
  CalibrationReport r;
  r.hand = "right";
  r.timestamp = "2026-12-15 23:12:18";
  // The space becomes a hyphen and the colons are dropped, which turns 23:12:18 into 231218.
  EXPECT_EQ(report_file_stem(r), "right_2026-12-15-231218");
}

// A text the IK cannot be built from: Section 3 is one error line, the other
// sections are whole.
TEST(CalibrationReport, AFailedIkCheckIsOneLine) {
  const Fixture& f = fixture();
  // The transmitter-based text stands where the wrist-based one is expected. The chains are still
  // built as usual, so the IK check is the part that fails.
  const CalibrationReport broken = report_of(f.tx_base, f.set.truth);
  const CalibrationReport whole = report_of(f.wrist_base, f.set.truth);
  ASSERT_FALSE(broken.ik);
  const std::string text = write_calibration_report(broken);
  // The timestamps of the two reports may differ, but they stand in the head of the text, before
  // Section 1, and so stay out of the comparisons below.
  const std::string good = write_calibration_report(whole);
  const std::string ik = section(text, "## Section 3", "## Section 4");
  EXPECT_EQ(ik.rfind("## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK 子流程失败 —— "
                     "IkApiSolver::from_urdf_str 失败: URDF format error: ",
                     0),
            0u)
      << ik;
  // Two line ends for the heading and its blank line, two for the error line and its blank line;
  // no table follows.
  EXPECT_EQ(std::count(ik.begin(), ik.end(), '\n'), 4);
  // Sections 1, 2 and 4 as in the report with a working IK check.
  EXPECT_EQ(section(text, "## Section 1", "## Section 3"), section(good, "## Section 1", "## Section 3"));
  EXPECT_EQ(section(text, "## Section 4", ""), section(good, "## Section 4", ""));
}

TEST(IkReport, SummaryOfConfidences) {
  IkPoseReport r;
  const double conf[] = {1, 0.5, 0.5, 1, 1};
  for (std::size_t f = 0; f < 5; ++f) {
    r.fingers.push_back({{}, std::string(finger_name(f)), conf[f], 1.0 + static_cast<double>(f), 2.0, false});
  }
  summarise_ik_pose(r);
  EXPECT_DOUBLE_EQ(r.avg_conf, 0.8);
  EXPECT_DOUBLE_EQ(r.min_conf, 0.5);
  // Index and middle share the lowest confidence, 0.5; the first of them is named.
  EXPECT_EQ(r.min_finger, "index");
  EXPECT_DOUBLE_EQ(r.avg_pos_mm, 3.0);
  EXPECT_DOUBLE_EQ(r.avg_rot_deg, 2.0);
}

// Each pose starts from the rest angles: a pose repeated gives its row again.
TEST(IkReport, EqualPosesGiveEqualRows) {
  const Fixture& f = fixture();
  // The same pose stands before and after a different one, so angles carried over from the second
  // solve would show in the third row.
  const std::vector<SolverPose> poses = {f.set.poses[5], f.set.poses[1], f.set.poses[5]};
  const auto rows = evaluate_ik_for_report(f.wrist_base, f.set.truth, poses, {}, builtin_joint_limits());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  // Compares without tolerance: the same start and the same target must repeat the same
  // arithmetic.
  const auto same = [](const IkPoseReport& a, const IkPoseReport& b) {
    if (a.name != b.name || a.avg_conf != b.avg_conf || a.fingers.size() != b.fingers.size()) return false;
    for (std::size_t i = 0; i < a.fingers.size(); ++i) {
      if (a.fingers[i].theta != b.fingers[i].theta || a.fingers[i].pos_err_mm != b.fingers[i].pos_err_mm) return false;
    }
    return true;
  };
  EXPECT_TRUE(same((*rows)[0], (*rows)[2]));
  // The counter-check: the comparison must be able to tell two poses apart.
  EXPECT_FALSE(same((*rows)[0], (*rows)[1]));
  for (const IkPoseReport& r : *rows) {
    ASSERT_EQ(r.fingers.size(), 5u);
    EXPECT_EQ(r.fingers[0].theta.size(), 5u);
    EXPECT_EQ(r.fingers[4].theta.size(), 4u);
    EXPECT_EQ(r.fingers[2].finger, "middle");
    // The truth's own poses: the IK finds every coil within a few millimetres.
    EXPECT_GT(r.min_conf, 0.5) << r.name;
  }
}

// A left-hand text: the right-hand poses are mirrored before solving and
// evaluating, which gives the right hand's figures with mirrored angles.
TEST(IkReport, ALeftHandGivesTheRightHandsFigures) {
  const Fixture& f = fixture();
  const std::string left = *mirror_urdf_y(f.wrist_base);
  // Both calls get the same right-hand model and poses; the URDF text alone differs.
  const auto right_rows = evaluate_ik_for_report(f.wrist_base, f.set.truth, f.set.poses, {}, builtin_joint_limits());
  const auto left_rows = evaluate_ik_for_report(left, f.set.truth, f.set.poses, {}, builtin_joint_limits());
  ASSERT_TRUE(right_rows);
  ASSERT_TRUE(left_rows) << left_rows.error();
  ASSERT_EQ(left_rows->size(), right_rows->size());
  for (std::size_t k = 0; k < left_rows->size(); ++k) {
    const IkPoseReport& l = (*left_rows)[k];
    const IkPoseReport& r = (*right_rows)[k];
    // Confidences are compared with a tolerance because the mirrored solve need not round alike.
    // The mirrored angles themselves are not compared here.
    EXPECT_NEAR(l.avg_conf, r.avg_conf, 1e-3) << r.name;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_NEAR(l.fingers[i].confidence, r.fingers[i].confidence, 1e-3) << r.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace kivo_caliber
