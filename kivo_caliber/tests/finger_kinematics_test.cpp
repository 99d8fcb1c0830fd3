/*
 * Checks the forward kinematics of the fingers: joint frames, axes and origins, the transmitter's
 * place in the hand, the layout of the angle vector, and the derivatives of the coil pose. Small
 * poses worked out by hand fix the conventions first; random models then compare two ways to the
 * same result. The Jacobian is checked twice, once for which variables have entries and in what
 * order, and once for their values against finite differences. The last test checks no kinematics
 * itself but writes cases for an outside comparison, and is skipped unless an environment variable
 * names the output file.
 */
#include "kivo_caliber/finger_kinematics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_caliber/rotation.hpp"
#include "kivo_core/number_text.hpp"
#include "kivo_testing/caliber/caliber_test_models.hpp"

namespace kivo_caliber {
namespace {

constexpr double kPi = std::numbers::pi;

// The index finger of the worked example: transmitter at the hand origin,
// coil at the tip.
HandModel index_example() {
  HandModel m;
  // The array `fingers` leaves out the thumb, so the index finger is element 0 here but finger 1
  // in calls such as finger_fk(m, 1, ...).
  FingerParams& f = m.fingers[0];
  f.meta_pos = Eigen::Vector3d(29.434, 0, -91.917);
  f.bones = {44.1, 22.8, 26.0};
  return m;
}

TEST(FingerFk, IndexStraightAndFlexed) {
  const HandModel m = index_example();
  const double zero[4] = {0, 0, 0, 0};
  const FingerFk straight = finger_fk(m, 1, zero);
  // A straight finger runs along -Z from its base: -91.917 - 44.1 - 22.8 - 26.0 = -184.817, with x
  // and y unchanged.
  const Eigen::Vector3d tip(29.434, 0, -184.817);
  EXPECT_LT((straight.tip().p - tip).norm(), 1e-12);
  EXPECT_LT((straight.coil().p - tip).norm(), 1e-12);
  EXPECT_EQ(straight.frames[0].p, m.fingers[0].meta_pos);

  const double flexed[4] = {kPi / 2, 0, 0, 0};
  const FingerFk fk = finger_fk(m, 1, flexed);
  // A positive quarter turn about X carries the proximal bone from -Z to +Y, so its end lies 44.1
  // further along Y at the height of the base joint.
  EXPECT_LT((fk.frames[2].p - Eigen::Vector3d(29.434, 44.1, -91.917)).norm(), 1e-12) << fk.frames[2].p.transpose();
  ASSERT_EQ(fk.joint_axes.size(), 4u);
  ASSERT_EQ(fk.joint_origins.size(), 4u);
  EXPECT_EQ(fk.joint_axes[0], Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(fk.joint_origins[0], m.fingers[0].meta_pos);
  // After a quarter turn of mcp_flex the abduction axis points along +Z.
  EXPECT_LT((fk.joint_axes[1] - Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);
  // The third joint sits at the end of the proximal bone, which is frame 2.
  EXPECT_LT((fk.joint_origins[2] - fk.frames[2].p).norm(), 1e-15);
}

TEST(FingerFk, ThumbChainOrder) {
  const HandModel m = testing::document_model(false);
  const double angles[5] = {0.3, 0.5, -0.2, 0.4, 0.6};
  const FingerFk fk = finger_fk(m, 0, angles);
  ASSERT_EQ(fk.joint_axes.size(), 5u);
  // cmc_rot about Z, cmc_flex about the turned X, cmc_abd about the twice
  // turned Y, all at the base joint; frame 1 is before the abduction.
  const Eigen::Matrix3d r1 = rpy_matrix(0, 0, 0.3) * rpy_matrix(0.5, 0, 0);
  EXPECT_EQ(fk.joint_axes[0], Eigen::Vector3d(0, 0, 1));
  EXPECT_LT((fk.joint_axes[1] - rpy_matrix(0, 0, 0.3).col(0)).norm(), 1e-15);
  EXPECT_LT((fk.joint_axes[2] - r1.col(1)).norm(), 1e-15);
  EXPECT_LT((fk.frames[1].r - r1).norm(), 1e-15);
  // The three base joints turn about one point. It is read from frame 0 and not from meta_pos
  // because this model's transmitter is away from the hand origin.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(fk.joint_origins[j], fk.frames[0].p);
  const Eigen::Matrix3d r2 = r1 * rpy_matrix(0, -0.2, 0);
  // The 40 mm bone lies along -Z of the frame reached after all three base turns. Frame 1 lacks
  // the abduction, so its rotation would put the bone's end in the wrong place.
  EXPECT_LT((fk.frames[2].p - (fk.frames[0].p + r2 * Eigen::Vector3d(0, 0, -40))).norm(), 1e-12);
}

TEST(FingerFk, FramesInHandDoNotDependOnTheTransmitter) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; ++i) {
    HandModel m = testing::random_model(rng);
    const auto theta = testing::random_angles(rng);
    // With the transmitter's position and rotation at zero, finger_fk already gives frames in the
    // hand, which makes it an independent result to compare finger_frames_in_hand with.
    HandModel at_origin = m;
    at_origin.emf_tx_pos.setZero();
    at_origin.emf_tx_rpy.setZero();
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto a = finger_frames_in_hand(m, f, finger_theta(f, theta));
      const auto b = finger_fk(at_origin, f, finger_theta(f, theta));
      for (std::size_t k = 0; k < 6; ++k) {
        // Positions are in the order of a hundred millimetres while rotation entries stay within
        // 1, so rounding needs the wider bound here.
        EXPECT_LT((a[k].p - b.frames[k].p).norm(), 1e-10);
        EXPECT_LT((a[k].r - b.frames[k].r).norm(), 1e-13);
      }
    }
  }
}

TEST(FingerFk, EmfBaseInHandInvertsTheTransmitterPose) {
  const HandModel a = testing::document_model(false);
  const EmfBasePose base = emf_base_in_hand(a);
  // The document model's transmitter is shifted but not turned, so the inverse is just the shift
  // with its signs changed and can be compared exactly.
  EXPECT_EQ(base.pos, Eigen::Vector3d(0, -30, -45));
  EXPECT_EQ(base.rpy, Eigen::Vector3d(0, 0, 0));
  std::mt19937_64 rng(8);
  const HandModel m = testing::random_model(rng);
  const EmfBasePose b = emf_base_in_hand(m);
  // A pose times its inverse is the identity. Comparing matrices avoids comparing rpy angles,
  // where different triples can stand for one rotation.
  const Eigen::Matrix4d product = pose_matrix(m.emf_tx_rpy, m.emf_tx_pos) * pose_matrix(b.rpy, b.pos);
  EXPECT_LT((product - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(FingerFk, AngleLayout) {
  // The thumb takes five angles and each other finger four: 0, 5, 9, 13, 17, and 21 in all.
  const std::size_t offsets[] = {0, 5, 9, 13, 17};
  std::vector<double> theta(21);
  // Each angle holds its own index, so the first value of a slice tells where the slice begins.
  for (std::size_t i = 0; i < theta.size(); ++i) theta[i] = static_cast<double>(i);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    EXPECT_EQ(theta_offset(f), offsets[f]);
    const auto s = finger_theta(f, theta);
    ASSERT_EQ(s.size(), f == 0 ? 5u : 4u);
    EXPECT_EQ(s[0], static_cast<double>(offsets[f]));
  }
}

// Gives the message of a std::logic_error, or "(no error)" if f returns normally. An exception of
// another type is not caught and fails the calling test.
template <class F>
std::string logic_error_text(F&& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FingerFk, ContractViolationsThrow) {
  const HandModel m = testing::document_model(false);
  const std::vector<double> four(4, 0.0), three(3, 0.0), twenty(20, 0.0);
  EXPECT_EQ(logic_error_text([&] { (void)theta_offset(5); }), "internal error: entered unreachable code");
  // Finger numbers run from 0 to 4. The message shows that number 5 is refused as a finger, before
  // its count of angles matters.
  EXPECT_EQ(logic_error_text([&] { (void)finger_fk(m, 5, four); }), "internal error: entered unreachable code");
  EXPECT_EQ(logic_error_text([&] { (void)finger_fk(m, 0, four); }), "thumb FK requires 5 DOF");
  EXPECT_EQ(logic_error_text([&] { (void)finger_fk(m, 3, three); }), "four-finger FK requires 4 DOF");
  // The last finger's angles are 17 to 20, so a vector of twenty is just one too short.
  EXPECT_THAT(logic_error_text([&] { (void)finger_theta(4, twenty); }), ::testing::HasSubstr("too short"));
}

// The coil Jacobian's entries, in the order and at the indices laid down for
// the solver's full vector.
TEST(FingerFkJacobian, EntryOrder) {
  const HandModel m = testing::document_model(false);
  const std::vector<double> theta(21, 0.1);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // The angle index skips the 61 model parameters and three blocks of 21 angles, as for a fourth
    // pose. For finger 1 it starts at 61 + 63 + 5 = 129.
    const std::size_t b = finger_block_start(f), c = 61 + 21 * 3 + theta_offset(f);
    const auto [fk, jac] = finger_fk_with_jacobian(m, f, finger_theta(f, theta), b, c);
    // The coil's position depends on all six transmitter values, the first eight of the finger's
    // block and its angles. Its rotation depends on the angles, the three transmitter angles and
    // the last three of the block. The lists are compared in sequence, so reordering the entries
    // fails the test even if the values are right.
    std::vector<std::size_t> pos, rot, want_pos{0, 1, 2, 3, 4, 5}, want_rot;
    for (std::size_t k = 0; k < 8; ++k) want_pos.push_back(b + k);
    for (std::size_t j = 0; j < finger_dof(f); ++j) {
      want_pos.push_back(c + j);
      want_rot.push_back(c + j);
    }
    for (std::size_t k : {3u, 4u, 5u}) want_rot.push_back(k);
    for (std::size_t k = 8; k < 11; ++k) want_rot.push_back(b + k);
    for (const auto& e : jac.pos_jacobian) pos.push_back(e.index);
    for (const auto& e : jac.rot_jacobian) rot.push_back(e.index);
    EXPECT_EQ(pos, want_pos) << f;
    EXPECT_EQ(rot, want_rot) << f;
  }
}

// Every derivative of the coil pose against central differences (step 1e-6)
// over all 61 model parameters and the finger's angles, at 100 random angle
// sets for each finger: within 1e-6 relative (absolute below 1). A variable
// without an entry must have a zero difference.
TEST(FingerFkJacobian, MatchesCentralDifferences) {
  constexpr double h = 1e-6;
  constexpr double tol = 1e-6;
  std::mt19937_64 rng(55);
  double worst_pos = 0, worst_rot = 0;
  for (int set = 0; set < 100; ++set) {
    const HandModel m = testing::random_model(rng);
    const std::vector<double> theta = testing::random_angles(rng);
    const std::vector<double> x = m.to_vec();
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const std::size_t n_angles = finger_dof(f);
      const std::size_t c = NUM_PARAMS + theta_offset(f);  // angles right after the model
      std::vector<double> full = x;
      full.insert(full.end(), theta.begin(), theta.end());
      const auto [fk, jac] = finger_fk_with_jacobian(m, f, finger_theta(f, theta), finger_block_start(f), c);
      // Spreads the sparse entries over a dense vector that starts at zero. A variable without an
      // entry thus keeps zero and is held against its difference like the others, and at() throws
      // on an index outside the vector.
      std::vector<Eigen::Vector3d> dpos(full.size(), Eigen::Vector3d::Zero()), drot = dpos;
      for (const auto& e : jac.pos_jacobian) dpos.at(e.index) += e.d;
      for (const auto& e : jac.rot_jacobian) drot.at(e.index) += e.d;

      // Rebuilds the model and the finger's angles from a full vector, so v must keep the layout
      // of 61 parameters followed by 21 angles.
      auto coil_at = [&](const std::vector<double>& v) {
        const HandModel mv = HandModel::from_vec(m, std::span(v).first(NUM_PARAMS));
        return finger_fk(mv, f, std::span(v).subspan(c, n_angles)).coil();
      };
      std::vector<std::size_t> vars;
      // All model parameters are varied, also those of the other fingers, which must leave this
      // coil where it is.
      for (std::size_t i = 0; i < NUM_PARAMS; ++i) vars.push_back(i);
      for (std::size_t j = 0; j < n_angles; ++j) vars.push_back(c + j);
      for (const std::size_t i : vars) {
        std::vector<double> plus = full, minus = full;
        plus[i] += h;
        minus[i] -= h;
        const Frame fp = coil_at(plus), fm = coil_at(minus);
        const Eigen::Vector3d fd_pos = (fp.p - fm.p) / (2 * h);
        // Rotations cannot be subtracted. The log of R+ times the transpose of R- is the small
        // turn between the two as a vector, taken in the outer frame and not the coil's own, and
        // the Jacobian must use the same convention.
        const Eigen::Vector3d fd_rot = rotation_log(fp.r * fm.r.transpose()) / (2 * h);
        // Below a length of 1 the error counts as it is, above it in proportion: a derivative of
        // length 200 may be off by 2e-4.
        const double ep = (fd_pos - dpos[i]).norm() / std::max(1.0, dpos[i].norm());
        const double er = (fd_rot - drot[i]).norm() / std::max(1.0, drot[i].norm());
        worst_pos = std::max(worst_pos, ep);
        worst_rot = std::max(worst_rot, er);
        ASSERT_LT(ep, tol) << "finger " << f << " variable " << i << " set " << set << ": fd " << fd_pos.transpose()
                           << " analytic " << dpos[i].transpose();
        ASSERT_LT(er, tol) << "finger " << f << " variable " << i << " set " << set << ": fd " << fd_rot.transpose()
                           << " analytic " << drot[i].transpose();
      }
    }
  }
  // Reached only if every variable passed, since ASSERT_LT leaves the test at the first failure.
  // The values go into the test result file.
  RecordProperty("worst_position_error", kivo_core::sci_number(worst_pos, 2));
  RecordProperty("worst_rotation_error", kivo_core::sci_number(worst_rot, 2));
}

// The data side of the PyKDL comparison (tests/reference/finger_fk_pykdl.py):
// with KIVO_CALIBER_REFERENCE_OUT set, writes random models, angles and the
// six frames of every finger for the script to rebuild in KDL.
TEST(FingerFkReference, WriteCasesForPyKdl) {
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by finger_fk_pykdl.py";
  std::mt19937_64 rng(1234);
  nlohmann::json cases = nlohmann::json::array();
  auto vec = [](const Eigen::Vector3d& v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); };
  // The first set is the plain document model with all angles zero, an easy case to look at when
  // the comparison fails; the other 49 are random. Five fingers each give 250 cases.
  for (int set = 0; set < 50; ++set) {
    const HandModel m = set == 0 ? testing::document_model(false) : testing::random_model(rng, 1.0);
    const std::vector<double> theta = set == 0 ? std::vector<double>(21, 0.0) : testing::random_angles(rng);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const FingerParams& p = m.finger(f);
      const auto angles = finger_theta(f, theta);
      const FingerFk fk = finger_fk(m, f, angles);
      nlohmann::json frames = nlohmann::json::array();
      for (const Frame& fr : fk.frames) {
        nlohmann::json rows = nlohmann::json::array();
        // The rotation is written row by row, so the reader must not take the nested arrays as
        // columns.
        for (int r = 0; r < 3; ++r) rows.push_back(nlohmann::json::array({fr.r(r, 0), fr.r(r, 1), fr.r(r, 2)}));
        frames.push_back({{"p", vec(fr.p)}, {"r", rows}});
      }
      cases.push_back({{"finger", f},
                       {"emf_tx_pos", vec(m.emf_tx_pos)},
                       {"emf_tx_rpy", vec(m.emf_tx_rpy)},
                       {"meta_pos", vec(p.meta_pos)},
                       {"bones", {p.bones.proximal, p.bones.middle, p.bones.distal}},
                       {"emf_rx_pos", vec(p.emf_rx_pos)},
                       {"emf_rx_rpy", vec(p.emf_rx_rpy)},
                       {"angles", std::vector<double>(angles.begin(), angles.end())},
                       {"frames", frames}});
    }
  }
  std::ofstream file(out);
  file << cases.dump(1);
  // A path that cannot be opened leaves the stream in a failed state, the output is dropped, and
  // this check reports it.
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_caliber
