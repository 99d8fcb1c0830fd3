// The fusion's finger kinematics: forward kinematics, the f32 quaternion of
// a rotation, the thumb bounds and the thumb solve; with
// KIVO_FINGER_FUSION_REFERENCE_OUT set, cases for reference/finger_fusion_scipy.py.
#include "kivo_sdk/algorithms/fusion_kinematics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

namespace kivo_sdk::algorithms::finger_fusion {
namespace {

// Radians per degree. The thumb limits below are written as degrees times this, so 90 * kDeg is
// about 1.5708.
constexpr double kDeg = std::numbers::pi / 180.0;

// Shared by the hand-written thumb solve tests. The segments add up to 0.104, which bounds how far
// the tip can lie from the base.
FingerGeometry thumb_geometry() { return FingerGeometry{Vec3(0.02, -0.01, 0.03), {0.045, 0.032, 0.027}}; }

// With every angle zero each rotation must be the identity, so the segments add up straight down:
// 0.04 + 0.03 + 0.02 gives a tip 0.09 below the base. Both finger kinds run, since they compose
// their rotations differently and agree only in this pose.
TEST(FingerFk, StraightFingerHangsAlongMinusZ) {
  const FingerGeometry g{Vec3(0.01, 0.02, 0.03), {0.04, 0.03, 0.02}};
  for (const bool thumb : {true, false}) {
    const FingerFk fk = finger_fk(thumb, g, Angles{});
    // Compared exactly, because the first position must be the base itself, with no rounding
    // added.
    EXPECT_EQ(fk.positions[0], g.base);
    EXPECT_NEAR((fk.positions[3] - (g.base + Vec3(0, 0, -0.09))).norm(), 0, 1e-15);
    for (const Mat3& r : fk.rotations) EXPECT_NEAR((r - Mat3::Identity()).norm(), 0, 1e-15);
  }
}

// Pins the order of multiplication, which a test at zero angles can't see. All five angles are
// non-zero and different, so a swapped axis or factor changes the result.
TEST(FingerFk, RotationOrderPerFingerKind) {
  const FingerGeometry g{Vec3::Zero(), {0.04, 0.03, 0.02}};
  const Angles q{0.3, -0.2, 0.5, 0.4, 0.1};
  const Mat3 rx0 = Eigen::AngleAxisd(q[0], Vec3::UnitX()).toRotationMatrix();
  const Mat3 ry1 = Eigen::AngleAxisd(q[1], Vec3::UnitY()).toRotationMatrix();
  // A four-joint finger turns first by q1 about Y and then by q0 about X, as column vectors are
  // multiplied from the right.
  const FingerFk finger = finger_fk(false, g, q);
  EXPECT_NEAR((finger.rotations[0] - rx0 * ry1).norm(), 0, 1e-15);
  // q4 is unused by the four-joint fingers.
  Angles other = q;
  other[4] = 2.0;
  EXPECT_NEAR((finger_fk(false, g, other).positions[3] - finger.positions[3]).norm(), 0, 1e-15);
  // The thumb spends three angles on its first joint, Z then X then Y in written order, so the
  // same q gives another first rotation than it does for a finger.
  const FingerFk thumb = finger_fk(true, g, q);
  const Mat3 r1 = Eigen::AngleAxisd(q[0], Vec3::UnitZ()).toRotationMatrix() *
                  Eigen::AngleAxisd(q[1], Vec3::UnitX()).toRotationMatrix() *
                  Eigen::AngleAxisd(q[2], Vec3::UnitY()).toRotationMatrix();
  EXPECT_NEAR((thumb.rotations[0] - r1).norm(), 0, 1e-15);
  // The base is zero here, so the second position is just the first segment, 0.04 along the
  // rotated minus Z.
  EXPECT_NEAR((thumb.positions[1] - r1 * Vec3(0, 0, -0.04)).norm(), 0, 1e-15);
}

struct QuatCase {
  const char* name;
  Eigen::Quaterniond q;  // chosen so that its matrix takes one branch
};

TEST(RotationToQuaternion, EachBranchGivesTheRotationsQuaternion) {
  // The trace of a rotation is 1 + 2cos(angle). For 0.4 rad that is about 2.84, for 2.9 rad about
  // -0.94, where the largest diagonal element follows the largest axis component. The half turn
  // has trace -1 and a w of practically zero, the edge at which dividing by w would fail.
  const QuatCase cases[] = {
      {"trace positive", Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Vec3(1, 2, 3).normalized()))},
      {"m00 largest", Eigen::Quaterniond(Eigen::AngleAxisd(2.9, Vec3(1, 0.1, 0.2).normalized()))},
      {"m11 largest", Eigen::Quaterniond(Eigen::AngleAxisd(2.9, Vec3(0.1, 1, 0.2).normalized()))},
      {"m22 largest", Eigen::Quaterniond(Eigen::AngleAxisd(2.9, Vec3(0.2, 0.1, 1).normalized()))},
      {"half turn about z", Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi, Vec3::UnitZ()))},
  };
  for (const QuatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is ordered x, y, z, w, while Eigen's constructor takes w first, so the checks
    // below go through the named accessors.
    const std::array<float, 4> got = rotation_to_quaternion(c.q.toRotationMatrix());
    // q and -q are the same rotation, so either may come back. A negative dot product of the two
    // means the opposite sign was chosen, and the expected values are flipped to match. The dot
    // product also works for the half turn, where the sign of w alone would be rounding noise.
    const double sign = got[3] * c.q.w() + got[0] * c.q.x() + got[1] * c.q.y() + got[2] * c.q.z() < 0 ? -1 : 1;
    EXPECT_NEAR(got[0], sign * c.q.x(), 1e-6);
    EXPECT_NEAR(got[1], sign * c.q.y(), 1e-6);
    EXPECT_NEAR(got[2], sign * c.q.z(), 1e-6);
    EXPECT_NEAR(got[3], sign * c.q.w(), 1e-6);
  }
}

// Mirroring swaps and negates the limits: -60° to 90° for angle 1 becomes -90° to 60°. An anchor
// outside a limit moves that limit out to itself, so the solve can start from the anchor.
TEST(ThumbBounds, MirroredAndUnmirroredWidenToTheAnchor) {
  const Angles inside{0, 0.1, 0, 0.1, 0.1};
  // In degrees these are about -86, -29 and 115. Mirrored, the first two lie below -60° and -15°
  // and become the lower limits, while the 115° leaves the upper limit at 100°. Unmirrored, the
  // first two are already inside, and 115° raises the upper limit from 15° to 2.0 rad.
  const Angles beyond{0, -1.5, 0, -0.5, 2.0};
  struct Case {
    Angles a;
    bool mirror;
    std::array<double, 6> expected;  // lower/upper of angles 1, 3, 4
  } cases[] = {
      {inside, true, {-60 * kDeg, 90 * kDeg, -15 * kDeg, 100 * kDeg, -15 * kDeg, 100 * kDeg}},
      {beyond, true, {-1.5, 90 * kDeg, -0.5, 100 * kDeg, -15 * kDeg, 100 * kDeg}},
      {inside, false, {-90 * kDeg, 60 * kDeg, -100 * kDeg, 15 * kDeg, -100 * kDeg, 15 * kDeg}},
      {beyond, false, {-90 * kDeg, 60 * kDeg, -100 * kDeg, 15 * kDeg, -100 * kDeg, 2.0}},
  };
  for (const Case& c : cases) {
    const ThumbBounds b = thumb_bounds(c.a, c.mirror);
    EXPECT_DOUBLE_EQ(b.lower[1], c.expected[0]);
    EXPECT_DOUBLE_EQ(b.upper[1], c.expected[1]);
    EXPECT_DOUBLE_EQ(b.lower[3], c.expected[2]);
    EXPECT_DOUBLE_EQ(b.upper[3], c.expected[3]);
    EXPECT_DOUBLE_EQ(b.lower[4], c.expected[4]);
    EXPECT_DOUBLE_EQ(b.upper[4], c.expected[5]);
    // Angles 0 and 2 are free: the ends sampled here are infinite.
    EXPECT_TRUE(std::isinf(b.lower[0]) && std::isinf(b.upper[2]));
  }
}

// Checks the split of work in the solve: angles 3 and 4 follow from the filter's movement since
// the anchor, and angles 0 to 2 are then searched to bring the tip to the target.
TEST(SolveThumb, ReachesAReachableTargetAndFollowsTheFilterWithTheDistalAngles) {
  const FingerGeometry g = thumb_geometry();
  const Angles anchor{0.2, 0.3, -0.1, 0.4, 0.3};
  const Angles f_anchor{0.5, 0.1, 0.6, 0.3, 0};
  Angles f = f_anchor;
  f[2] += 0.2;  // PIP moved by 0.2 rad since the anchor
  // The last two entries are what the filter's 0.2 rad must produce: 0.4 + 0.2 = 0.6 for angle 3,
  // and 0.3 plus half of it, 0.4, for angle 4. With these the target can be reached exactly by the
  // first three angles.
  Angles truth{0.35, 0.5, 0.05, 0.6, 0.4};
  const Vec3 target = finger_fk(true, g, truth).positions[3];
  const ThumbSolve s = solve_thumb(g, true, anchor, f, f_anchor, target);
  // The distal angles are compared tightly because they are computed directly. The first three are
  // judged only by where they put the tip.
  EXPECT_NEAR(s.angles[3], 0.6, 1e-12);
  EXPECT_NEAR(s.angles[4], 0.4, 1e-12);
  EXPECT_LT(s.residual, kThumbTolerance);
  EXPECT_LE(s.iterations, kThumbMaxIterations);
  // The reported residual must belong to the returned angles, not to an earlier step, so it is
  // recomputed from them.
  EXPECT_NEAR((finger_fk(true, g, s.angles).positions[3] - target).norm(), s.residual, 1e-15);
}

TEST(SolveThumb, AngleOneStaysInItsBoundsAndTheDistalAnglesAreClamped) {
  const FingerGeometry g = thumb_geometry();
  // The anchor starts inside all mirrored limits, so none of them is widened and the plain 90° and
  // 100° apply.
  const Angles anchor{0.1, 80 * kDeg, 0.0, 90 * kDeg, 95 * kDeg};
  const Angles f_anchor{0, 0, 0, 0, 0};
  const Angles f{0, 0, 0.5, 0, 0};  // pushes angle 3 past 100°
  // A target that wants angle 1 well past its 90° bound.
  const Vec3 target = finger_fk(true, g, Angles{0.1, 2.2, 0.0, 100 * kDeg, 100 * kDeg}).positions[3];
  const ThumbSolve s = solve_thumb(g, true, anchor, f, f_anchor, target);
  // Angle 3 would be 90° plus 0.5 rad, about 118.6°, and angle 4 would be 95° plus half of that,
  // about 109.3°. Both stop at 100°.
  EXPECT_DOUBLE_EQ(s.angles[3], 100 * kDeg);
  EXPECT_DOUBLE_EQ(s.angles[4], 100 * kDeg);
  // The target was built with angle 1 at 2.2 rad, about 126°, so no small residual is asked for,
  // only that the search respects the limits and its step count.
  EXPECT_LE(s.angles[1], 90 * kDeg);
  EXPECT_GE(s.angles[1], -60 * kDeg);
  EXPECT_LE(s.iterations, kThumbMaxIterations);
}

TEST(SolveThumb, AtTheTargetAlreadyTakesNoStep) {
  const FingerGeometry g = thumb_geometry();
  const Angles a{0.2, 0.3, -0.1, 0.4, 0.3};
  // Passing the same angles as filter and filter anchor makes the distal movement zero.
  // Unmirrored, 0.4 and 0.3 rad (about 23° and 17°) exceed the 15° limit, so the exact comparison
  // below also depends on the limits being widened to the anchor.
  const ThumbSolve s = solve_thumb(g, false, a, a, a, finger_fk(true, g, a).positions[3]);
  EXPECT_EQ(s.iterations, 0);
  EXPECT_EQ(s.angles, a);
}

// With KIVO_FINGER_FUSION_REFERENCE_OUT set, writes forward kinematics,
// quaternion and thumb-solve cases for reference/finger_fusion_scipy.py.
TEST(FingerFusionReference, WritesCases) {
  const char* out = std::getenv("KIVO_FINGER_FUSION_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_FINGER_FUSION_REFERENCE_OUT not set";
  // A fixed seed repeats the cases from run to run. All draws share this one generator, so adding
  // or removing one changes every case after it.
  std::mt19937_64 rng(116);
  std::uniform_real_distribution<double> angle(-1.2, 1.2), small(-0.35, 0.35), len(0.015, 0.05), pos(-0.05, 0.05);
  // Seventeen significant digits are enough to read back the same double, so the script starts
  // from exactly the inputs used here.
  auto arr = [](const auto& v) {
    std::string s;
    for (std::size_t i = 0; i < static_cast<std::size_t>(v.size()); ++i)
      s += fmt::format("{}{:.17g}", i ? ", " : "", v[static_cast<Eigen::Index>(i)]);
    return "[" + s + "]";
  };
  auto angles = [&](const Angles& a) { return arr(Eigen::Map<const Eigen::Matrix<double, 5, 1>>(a.data())); };
  std::string fk_cases, thumb_cases;
  for (int i = 0; i < 200; ++i) {
    const FingerGeometry g{Vec3(pos(rng), pos(rng), pos(rng)), {len(rng), len(rng), len(rng)}};
    const Angles q{angle(rng), angle(rng), angle(rng), angle(rng), angle(rng)};
    const bool thumb = i % 2 == 0;
    const FingerFk fk = finger_fk(thumb, g, q);
    std::string rots, quats;
    for (std::size_t r = 0; r < 3; ++r) {
      // The map reads the matrix's memory in order, and Eigen stores columns first by default. The
      // JSON key says so, because a reader taking these as rows would get the transposed, inverse
      // rotation.
      rots += (r ? ", " : "") + arr(Eigen::Map<const Eigen::Matrix<double, 9, 1>>(fk.rotations[r].data()));
      const auto qf = rotation_to_quaternion(fk.rotations[r]);
      // Nine significant digits suffice to restore an f32 exactly.
      quats += fmt::format("{}[{:.9g}, {:.9g}, {:.9g}, {:.9g}]", r ? ", " : "", qf[0], qf[1], qf[2], qf[3]);
    }
    fk_cases += fmt::format(
        "{}{{\"thumb\": {}, \"base\": {}, \"lengths\": [{:.17g}, {:.17g}, {:.17g}], \"q\": {}, \"tip\": {}, "
        "\"rotations_colmajor\": [{}], \"quaternions\": [{}]}}",
        fk_cases.empty() ? "" : ",\n", thumb, arr(g.base), g.lengths[0], g.lengths[1], g.lengths[2], angles(q),
        arr(fk.positions[3]), rots, quats);
  }
  for (int i = 0; i < 200; ++i) {
    // Rescales the drawn length from 0.015–0.05 to 0.03–0.05, so a draw of 0.0325 becomes 0.04.
    // The first segment is thus never shorter than the second.
    const FingerGeometry g{Vec3(pos(rng), pos(rng), pos(rng)), {0.03 + 0.02 * (len(rng) - 0.015) / 0.035, 0.03, 0.025}};
    const bool mirror = i % 2 == 0;
    // The shift of 0.3 centres angle 1 on the side where its limit reaches further, positive when
    // mirrored and negative otherwise.
    const Angles a{small(rng), small(rng) + (mirror ? 0.3 : -0.3), small(rng), small(rng), small(rng)};
    Angles f_anchor{small(rng), small(rng), small(rng), small(rng), 0};
    Angles f = f_anchor;
    // Moves the filter's PIP angle by at most 0.175 rad, which the solve passes on to the distal
    // angles.
    f[2] += 0.5 * small(rng);
    // Targets the filter would give: the anchor tip moved by a plausible amount.
    Angles moved = a;
    // The distal angles of the target pose stay at the anchor while the solve shifts its own, so
    // the solution need not equal these angles.
    for (std::size_t k = 0; k < 3; ++k) moved[k] += small(rng);
    if (i % 10 == 0) moved[1] = mirror ? 2.0 : -2.0;  // beyond angle 1's bound
    const Vec3 target = finger_fk(true, g, moved).positions[3];
    const ThumbSolve s = solve_thumb(g, mirror, a, f, f_anchor, target);
    thumb_cases += fmt::format(
        "{}{{\"mirror\": {}, \"base\": {}, \"lengths\": [{:.17g}, {:.17g}, {:.17g}], \"anchor\": {}, \"f\": {}, "
        "\"f_anchor\": {}, \"target\": {}, \"angles\": {}, \"iterations\": {}, \"residual\": {:.17g}}}",
        thumb_cases.empty() ? "" : ",\n", mirror, arr(g.base), g.lengths[0], g.lengths[1], g.lengths[2], angles(a),
        angles(f), angles(f_anchor), arr(target), angles(s.angles), s.iterations, s.residual);
  }
  std::ofstream(out) << "{\"fk\": [" << fk_cases << "],\n\"thumb\": [" << thumb_cases << "]}\n";
}

// The program side of reference/finger_fusion_scipy.py on cases the script
// makes itself: with KIVO_FINGER_FUSION_REFERENCE_IN naming them ("fk":
// thumb flag, base, lengths and five angles; "quaternion": row-major
// rotation matrices; "thumb": mirror flag, base, lengths, anchor, filter
// angles now and at the anchor and the target) and
// KIVO_FINGER_FUSION_REFERENCE_OUT a file to write, writes the tip and the
// three rotations (row-major) of each FK case, the quaternion (x, y, z, w) of
// each matrix and the solved angles, step count and residual of each thumb case.
TEST(FingerFusionReference, SolvesScriptCases) {
  const auto script = kivo_testing::script_cases("KIVO_FINGER_FUSION_REFERENCE_IN", "KIVO_FINGER_FUSION_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by finger_fusion_scipy.py";
  const auto vec3 = [](const nlohmann::json& v) { return Vec3(v.at(0), v.at(1), v.at(2)); };
  const auto geometry = [&](const nlohmann::json& c) {
    return FingerGeometry{vec3(c.at("base")), c.at("lengths").get<std::array<double, 3>>()};
  };
  // Mat3 stores columns first, so the elements are picked by index to give the script rows.
  const auto row_major = [](const Mat3& m) {
    return std::array<double, 9>{m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
  };
  // The three arrays exist from the start, so a group without cases is written as an empty array,
  // not left out.
  nlohmann::json results = {
      {"fk", nlohmann::json::array()}, {"quaternion", nlohmann::json::array()}, {"thumb", nlohmann::json::array()}};
  for (const nlohmann::json& c : script->at("fk")) {
    const FingerFk fk = finger_fk(c.at("thumb").get<bool>(), geometry(c), c.at("q").get<Angles>());
    results["fk"].push_back(
        {{"tip", {fk.positions[3][0], fk.positions[3][1], fk.positions[3][2]}},
         {"rotations", {row_major(fk.rotations[0]), row_major(fk.rotations[1]), row_major(fk.rotations[2])}}});
  }
  for (const nlohmann::json& c : script->at("quaternion")) {
    const auto m = c.get<std::array<double, 9>>();
    // The row-major map reads the script's nine numbers as rows, and converting it to the
    // function's matrix type rearranges the storage without transposing the rotation.
    results["quaternion"].push_back(
        rotation_to_quaternion(Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(m.data())));
  }
  for (const nlohmann::json& c : script->at("thumb")) {
    const ThumbSolve s = solve_thumb(geometry(c), c.at("mirror").get<bool>(), c.at("anchor").get<Angles>(),
                                     c.at("f").get<Angles>(), c.at("f_anchor").get<Angles>(), vec3(c.at("target")));
    results["thumb"].push_back({{"angles", s.angles}, {"iterations", s.iterations}, {"residual", s.residual}});
  }
  // Written once, after all three groups. A missing key makes at() throw before this point, so no
  // partial results are written here.
  kivo_testing::write_script_results("KIVO_FINGER_FUSION_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::finger_fusion
