/*
 * Exercises EmfSolver with hand-built and synthesised raw frames, checking poses, confidence, log
 * lines and the fallback for bad input. Tests build a calibration, construct a solver from it,
 * optionally apply a spatial calibration, then pass frames to solve and compare with a known
 * dipole geometry. Since a dipole field reads the same at p and -p, position checks accept either
 * sign, except where the previous pose settles it. The solver carries that previous pose from call
 * to call, so the order of solve calls on one instance matters. Log checks need their capture
 * alive before the step that logs. The last test feeds random motion through the solver and writes
 * inputs and poses out as JSON for an external comparison.
 */
#include "kivo_sdk/algorithms/emf_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_rt/log.hpp"
#include "kivo_testing/sdk/emf_solver_frames.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo::log::Level;
using kivo_core::schemas::EmfCalibrationData;
using kivo_core::schemas::EmfPoseArray;
using kivo_core::schemas::EmfRawData;
using kivo_core::schemas::EmfSpatialCalibrationData;
using kivo_core::schemas::EmfSpatialChannel;
using namespace kivo_sdk::emf_test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Channel blocks of amplitude `amp` (row-major), phases 0, TX feedback
// amplitudes `tx_amp` and phases 0.
EmfRawData frame_of(std::size_t n, const std::array<float, 9>& amp, float tx_amp = 1.0f) {
  // Each channel takes 18 values, 9 amplitudes then 9 phases, and the transmitter feedback adds 6
  // at the end, 3 amplitudes then 3 phases. A frame of n channels is therefore 18n + 6 long: 24
  // for one channel, 96 for five. Tests that overwrite or cut single values index into this
  // layout.
  EmfRawData raw;
  // These header values are distinct from the defaults so that tests can see seq and timestamp_us
  // carried into the output.
  raw.header.seq = 7;
  raw.header.timestamp_us = 123456;
  raw.header.frame_id = "device";
  for (std::size_t k = 0; k < n; ++k) {
    raw.data.insert(raw.data.end(), amp.begin(), amp.end());
    raw.data.insert(raw.data.end(), 9, 0.0f);
  }
  raw.data.insert(raw.data.end(), {tx_amp, tx_amp, tx_amp, 0.0f, 0.0f, 0.0f});
  return raw;
}

// The diagonal ratio 2:1:1 is that of an ideal dipole field with the receiver on the strong axis,
// which is why confidence comes out as 1. The distance follows from the size, since the field
// falls with the cube of the distance.
const std::array<float, 9> kDipole{2e-6f, 0, 0, 0, 1e-6f, 0, 0, 0, 1e-6f};

TEST(EmfSolver, IdealDipoleOnTheGainPath) {
  EmfSolver solver(emf_calibration(1));
  const EmfPoseArray out = solver.solve(frame_of(1, kDipole), "l_hand_emf_tx");
  EXPECT_EQ(out.header.seq, 7u);
  EXPECT_EQ(out.header.timestamp_us, 123456u);
  // The output frame comes from the argument of solve, not from the "device" set in the raw
  // header.
  EXPECT_EQ(out.header.frame_id, "l_hand_emf_tx");
  ASSERT_EQ(out.poses.size(), 1u);
  const auto& p = out.poses[0].pose;
  // Only the magnitude is checked: a first solve has no earlier position from which to choose
  // between +x and -x.
  EXPECT_NEAR(std::abs(p.position[0]), 0.0741836f, 1e-6f);
  EXPECT_NEAR(p.position[1], 0.0f, 1e-7f);
  EXPECT_NEAR(p.position[2], 0.0f, 1e-7f);
  // The quaternion (1, 0, 0, 0) is a half turn about x, so w is 0 here and the identity would
  // fail.
  EXPECT_NEAR(p.orientation.x, 1.0f, 1e-6f);
  EXPECT_NEAR(p.orientation.y, 0.0f, 1e-6f);
  EXPECT_NEAR(p.orientation.z, 0.0f, 1e-6f);
  EXPECT_NEAR(p.orientation.w, 0.0f, 1e-6f);
  EXPECT_NEAR(out.poses[0].confidence, 1.0f, 1e-6f);
}

TEST(EmfSolver, ConfidenceFromSingularValues) {
  struct Case {
    Eigen::Vector3f sigma;
    float expected;
  };
  // The value peaks at the dipole ratio 2:1:1 and drops on both sides of it, for {1, 1, 1} as for
  // {3, 1, 1}. The last two cases have zero singular values, where a plain ratio would divide by
  // zero; the result must be 0, not NaN.
  const Case cases[] = {{{1, 1, 1}, 0.18350342f}, {{3, 1, 1}, 0.51010205f}, {{2, 1, 0.5f}, 0.46547752f},
                        {{2, 1, 1}, 1.0f},        {{0, 0, 0}, 0.0f},        {{10, 0, 0}, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(emf_confidence(c.sigma), c.expected, 1e-6f) << c.sigma.transpose();
  // Through the solver: a diagonal matrix has these singular values.
  EmfSolver solver(emf_calibration(1));
  // Three equal singular values of 1e-6 give the same 0.18350342 as {1, 1, 1} above, so the
  // overall field strength drops out and just the ratios count.
  const auto out = solver.solve(frame_of(1, {1e-6f, 0, 0, 0, 1e-6f, 0, 0, 0, 1e-6f}), "tx");
  EXPECT_NEAR(out.poses[0].confidence, 0.18350342f, 1e-6f);
}

TEST(EmfSolver, PhaseSigns) {
  struct Case {
    float phase;
    float sign;
  };
  // The sign is -1 between a quarter turn and three quarters of a turn and 1 elsewhere, with the
  // float values nearest those two limits counted as 1: 1.5707964 gives 1 but 1.6 gives -1, and
  // 4.7 gives -1 but 4.712389 gives 1. Phases are periodic, so -1.6 acts as about 4.68, and the
  // last case, half a turn plus two full turns, stays -1.
  const Case cases[] = {{0.0f, 1},        {1.5707964f, 1}, {4.712389f, 1},   {-3.1415927f, -1},
                        {3.1415927f, -1}, {1.6f, -1},      {4.7f, -1},       {-1.6f, -1},
                        {-1.5f, 1},       {6.2831855f, 1}, {-1.5707964f, 1}, {3.1415927f + 12.566371f, -1}};
  for (const auto& c : cases) EXPECT_EQ(emf_phase_sign(c.phase), c.sign) << c.phase;
}

TEST(EmfSolver, QuaternionFourCases) {
  // Rotations whose largest diagonal term picks each case; the result is the
  // quaternion of the matrix, up to the sign the case fixes.
  const Eigen::Quaternionf qs[] = {Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 3).normalized())),
                                   Eigen::Quaternionf(Eigen::AngleAxisf(3.0f, Eigen::Vector3f::UnitX())),
                                   Eigen::Quaternionf(Eigen::AngleAxisf(3.0f, Eigen::Vector3f::UnitY())),
                                   Eigen::Quaternionf(Eigen::AngleAxisf(3.0f, Eigen::Vector3f::UnitZ()))};
  // Index, in x y z w order, of the component that must come out positive for each rotation. It is
  // the largest one: at 0.3 rad w = cos(0.15), about 0.99, while at 3 rad about x it is x =
  // sin(1.5), about 0.997.
  const int positive[] = {3, 0, 1, 2};
  for (int c = 0; c < 4; ++c) {
    const Eigen::Vector4f q = emf_rotation_to_quaternion(qs[c].toRotationMatrix());
    Eigen::Vector4f want(qs[c].x(), qs[c].y(), qs[c].z(), qs[c].w());
    // q and -q are the same rotation, so the expected value is brought to the sign the conversion
    // picks before the componentwise comparison.
    if (want[positive[c]] < 0) want = -want;
    EXPECT_TRUE(q.isApprox(want, 1e-5f)) << c << ": " << q.transpose();
  }
}

TEST(EmfSolver, NoChannelsGivesEmptyPoses) {
  // The capture has to exist before the solver, because the warning is logged by the constructor.
  kivo::log::ScopedCapture capture(Level::Trace);
  EmfSolver solver(EmfCalibrationData{});
  EXPECT_TRUE(capture->contains(Level::Warn, kEmfSolverTarget,
                                "EMF calibration has no channels; solver will output empty poses"));
  const auto out = solver.solve(frame_of(2, kDipole), "tx");
  EXPECT_TRUE(out.poses.empty());
  // Even without poses the header is filled in, so a consumer can still match the result to its
  // raw frame.
  EXPECT_EQ(out.header.seq, 7u);
  EXPECT_EQ(out.header.timestamp_us, 123456u);
}

TEST(EmfSolver, ZeroGainWarnsAndStillSolves) {
  kivo::log::ScopedCapture capture(Level::Trace);
  EmfSolver solver(emf_calibration(2, {0, 0, 0}));
  // Counts one warning per channel, both raised at construction before a frame has been seen.
  EXPECT_EQ(capture->count_containing(Level::Warn, kEmfSolverTarget, "has near-zero SGM matrix"), 2u);
  const auto out = solver.solve(frame_of(2, kDipole), "tx");
  // A zero gain cannot be undone, so the channel still gets a pose entry but with confidence 0.
  EXPECT_EQ(out.poses[0].confidence, 0.0f);
  EXPECT_TRUE(capture->contains(Level::Warn, kEmfSolverTarget,
                                "EMF channel 1 corrected amplitude matrix is near-zero (norm=0), likely due to "
                                "missing/invalid calibration data"));
}

TEST(EmfSolver, ShortFrames) {
  kivo::log::ScopedCapture capture(Level::Trace);
  EmfSolver solver(emf_calibration(5));
  // m = 90: all blocks, no feedback; amplitudes 3× the dipole are not normalised.
  EmfRawData raw = frame_of(5, kDipole, 3.0f);
  // Five channels make 96 values, so 90 cuts off exactly the 6 feedback values and leaves each
  // channel block whole. The feedback amplitude of 3 goes with them: had it still divided the
  // field, the distance would grow by the cube root of 3, about 1.44, and the checks below would
  // fail.
  raw.data.resize(90);
  auto out = solver.solve(raw, "tx");
  EXPECT_TRUE(capture->contains(Level::Debug, kEmfSolverTarget,
                                "EMF raw data missing TX feedback (len=90, expected>=96), using defaults"));
  ASSERT_EQ(out.poses.size(), 5u);
  for (const auto& p : out.poses) {
    EXPECT_NEAR(std::abs(p.pose.position[0]), 0.0741836f, 1e-6f);
    EXPECT_NEAR(p.confidence, 1.0f, 1e-6f);
  }
  // m = 80: channel 4 has 8 values.
  raw.data.resize(80);
  // Channel 4 starts at 4 * 18 = 72, so a length of 80 leaves it 8 of its 18 values. The same
  // solver has just given this channel a good pose, so the checks also show that an incomplete
  // block yields the default pose rather than the previous one.
  out = solver.solve(raw, "tx");
  EXPECT_TRUE(capture->contains(Level::Warn, kEmfSolverTarget,
                                "EMF channel 4 data incomplete (offset=72, need=18, have=8), using default pose"));
  EXPECT_NEAR(out.poses[3].confidence, 1.0f, 1e-6f);
  const auto& d = out.poses[4];
  // The default pose is the origin with the identity quaternion. Confidence 0 is what tells it
  // apart from a measured pose.
  EXPECT_EQ(d.pose.position, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(d.pose.orientation, (kivo_core::schemas::Quaternion<float>{0, 0, 0, 1}));
  EXPECT_EQ(d.confidence, 0.0f);
}

TEST(EmfSolver, TxNormalisation) {
  // Amplitudes twice the dipole with TX amplitudes 2 normalise back to it;
  // one TX amplitude 0 turns normalisation off for all three.
  std::array<float, 9> twice = kDipole;
  for (auto& v : twice) v *= 8.0f;
  EmfSolver solver(emf_calibration(1));
  // Amplitudes and feedback are both 8 times larger, so dividing one by the other returns the
  // plain dipole and its distance.
  EXPECT_NEAR(std::abs(solver.solve(frame_of(1, twice, 8.0f), "tx").poses[0].pose.position[0]), 0.0741836f, 1e-6f);
  EmfRawData raw = frame_of(1, twice, 8.0f);
  // Index 18 is where the feedback starts after the single channel block, so this zeroes the
  // second transmitter amplitude.
  raw.data[18 + 1] = 0.0f;
  // A new solver keeps the previous pose of the first solve out of this one.
  EmfSolver fresh(emf_calibration(1));
  // Without normalisation the field stays 8 times too strong. Distance goes with the inverse cube
  // root of the field, and the cube root of 8 is 2, hence half the distance.
  EXPECT_NEAR(std::abs(fresh.solve(raw, "tx").poses[0].pose.position[0]), 0.0741836f / 2.0f, 1e-6f);
}

TEST(EmfSolver, PositionAndOrientationContinuity) {
  const Eigen::Matrix3f rot = Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0, 0, 1)).toRotationMatrix();
  EmfSolver solver(emf_calibration(1));
  const auto calib = emf_calibration(1);
  // Uses the one solver declared above for every call, so each pose becomes the previous pose of
  // the next call. That shared state is what this test is about.
  const auto solve_at = [&](Eigen::Vector3f p) {
    const auto raw = emf_raw_frame(calib, {}, {emf_field_matrix({p, rot})}, {1, 1, 1}, {0, 0, 0});
    return solver.solve(raw, "tx").poses[0].pose;
  };
  const auto first = solve_at({0.05f, 0, 0});
  // The first solve may report either sign, so the stored position is flipped if needed to give
  // the next solve a known starting side.
  if (first.position[0] < 0) solver.negate_previous_position(0);  // make the previous (0.05, 0, 0)
  const auto next = solve_at({-0.049f, 0, 0});
  // The field was made at x = -0.049, yet +0.049 is expected: of the two mirror solutions the
  // solver takes the one near the previous 0.05.
  EXPECT_NEAR(next.position[0], 0.049f, 1e-6f);
  EXPECT_NEAR(next.position[1], 0.0f, 1e-6f);
  // The orientation keeps the hemisphere of the previous one.
  const Eigen::Vector4f a(first.orientation.x, first.orientation.y, first.orientation.z, first.orientation.w);
  // Both frames use the same rotation, so the dot product should be near 1. A quaternion of
  // opposite sign would give about -1 although it describes the same rotation.
  const Eigen::Vector4f b(next.orientation.x, next.orientation.y, next.orientation.z, next.orientation.w);
  EXPECT_GT(a.dot(b), 0.99f);
}

// Channels with receiver and transmitter coefficients of their own: each
// receiver's amplitudes are undone through its own rx_coef and the first
// channel's tx_coef, which stand for the one transmitter of every channel.
TEST(EmfSolver, UnequalChannelCoefficientsOnTheGainPath) {
  auto calib = emf_calibration(3);
  const std::array<std::array<float, 3>, 3> rx{{{1.0f, 1.2f, 0.9f}, {0.7f, 1.5f, 1.1f}, {1.3f, 0.6f, 1.0f}}};
  const std::array<std::array<float, 3>, 3> tx{{{0.8f, 1.3f, 1.1f}, {1.6f, 0.5f, 0.9f}, {0.6f, 1.0f, 1.7f}}};
  // No coefficient row is uniform and no two rows are equal, so mixing up axes or channels can
  // show as a wrong position or a lower confidence.
  for (std::size_t k = 0; k < 3; ++k) {
    calib.channels[k].rx_coef = rx[k];
    calib.channels[k].tx_coef = tx[k];
  }
  const std::vector<Eigen::Vector3f> positions{{0.05f, 0.02f, -0.01f}, {-0.03f, 0.06f, 0.02f}, {0.02f, -0.04f, 0.07f}};
  std::vector<Eigen::Matrix3f> fields;
  for (std::size_t k = 0; k < 3; ++k) {
    const Eigen::Matrix3f rot =
        Eigen::AngleAxisf(0.3f + 0.4f * static_cast<float>(k), Eigen::Vector3f(1, 2, 3).normalized())
            .toRotationMatrix();
    fields.push_back(emf_field_matrix({positions[k], rot}));
  }
  EmfSolver solver(calib);
  const auto out = solver.solve(emf_raw_frame(calib, {}, fields, {1, 1, 1}, {0, 0, 0}), "tx");
  ASSERT_EQ(out.poses.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Eigen::Vector3f got(out.poses[k].pose.position[0], out.poses[k].pose.position[1],
                              out.poses[k].pose.position[2]);
    // The field fixes the position up to its sign.
    EXPECT_LT(std::min((got - positions[k]).norm(), (got + positions[k]).norm()), 1e-5f) << got.transpose();
    EXPECT_NEAR(out.poses[k].confidence, 1.0f, 1e-4f);
  }
}

TEST(EmfSolver, NonFiniteChannelIsNotSolved) {
  for (float bad : {kNaN, std::numeric_limits<float>::infinity()}) {
    for (int slot : {4, 9 + 4}) {  // an amplitude, a phase
      kivo::log::ScopedCapture capture(Level::Trace);
      // Solver and capture are new for each combination, so the warning count below belongs to a
      // single frame.
      EmfSolver solver(emf_calibration(3));
      EmfRawData raw = frame_of(3, kDipole);
      // Channel 1 starts at 18, so the slots hit index 22, an amplitude, and index 31, a phase.
      // The channels on both sides must still solve with confidence 1.
      raw.data[18 * 1 + slot] = bad;
      const auto out = solver.solve(raw, "tx");
      EXPECT_NEAR(out.poses[0].confidence, 1.0f, 1e-6f);
      EXPECT_EQ(out.poses[1].confidence, 0.0f);
      EXPECT_EQ(out.poses[1].pose.orientation, (kivo_core::schemas::Quaternion<float>{0, 0, 0, 1}));
      EXPECT_NEAR(out.poses[2].confidence, 1.0f, 1e-6f);
      EXPECT_EQ(capture->count_containing(Level::Warn, kEmfSolverTarget,
                                          "EMF channel 1 corrected amplitude matrix is not finite"),
                1u);
    }
  }
  // A non-finite calibration coefficient does the same.
  auto calib = emf_calibration(2);
  calib.channels[1].rx_coef[0] = kNaN;
  EmfSolver solver(calib);
  const auto out = solver.solve(frame_of(2, kDipole), "tx");
  EXPECT_NEAR(out.poses[0].confidence, 1.0f, 1e-6f);
  EXPECT_EQ(out.poses[1].confidence, 0.0f);
}

EmfSpatialChannel spatial_entry(std::uint8_t rx, float scale = 1.0f) {
  EmfSpatialChannel c{};
  // The transmitter matrix flips z, so its determinant is -1: a reflection, not a rotation. A
  // scale of 0 yields the zero matrix that the solver must refuse.
  c.rx_id = rx;
  c.runtime.rx_full_correction_matrix = {scale, 0, 0, 0, scale, 0, 0, 0, scale};
  c.runtime.tx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, -1};
  return c;
}

TEST(EmfSolver, SpatialCalibrationEntries) {
  kivo::log::ScopedCapture capture(Level::Trace);
  EmfSolver solver(emf_calibration(5));
  EmfSpatialCalibrationData spatial;
  spatial.model_id = 1;
  // With five channels the valid ids are 0 to 4, so 5 is just out of range. The second entry for 2
  // has scale 2 to make it distinguishable: if it replaced the first, the field would change by a
  // factor of 2 and the distance by its cube root, about 1.26.
  spatial.channels = {spatial_entry(5), spatial_entry(2), spatial_entry(2, 2.0f),
                      spatial_entry(0), spatial_entry(1), spatial_entry(3, 0.0f)};
  // Index 3 of the list is the entry for rx_id 0, not for rx_id 3.
  spatial.channels[3].runtime.fixed_phase[4] = kNaN;
  // Two of the six entries are accepted, those for rx_id 1 and the first for rx_id 2. A refused
  // entry does not stop the ones after it.
  EXPECT_EQ(solver.apply_spatial_calibration(spatial), 2u);
  for (const char* line : {"EMF spatial calibration rx_id 5 out of range (channels=5); skipped",
                           "EMF spatial calibration rx_id 2 duplicated; keeping the first",
                           "EMF spatial calibration rx_id 0 has non-finite values; skipped",
                           "EMF spatial calibration rx_id 3 has a zero correction matrix; skipped"}) {
    EXPECT_TRUE(capture->contains(Level::Warn, kEmfSolverTarget, line)) << line;
  }
  EXPECT_FALSE(solver.has_spatial(0));
  EXPECT_TRUE(solver.has_spatial(1));
  EXPECT_TRUE(solver.has_spatial(2));
  EXPECT_FALSE(solver.has_spatial(3));
  // The first entry for 2 (scale 1) is the one in use: the dipole with a
  // reflected TX matrix solves as on the gain path.
  const auto out = solver.solve(frame_of(5, kDipole), "tx");
  EXPECT_NEAR(std::abs(out.poses[2].pose.position[0]), 0.0741836f, 1e-6f);
  EXPECT_NEAR(out.poses[2].confidence, 1.0f, 1e-6f);
}

// Random rotation from a random unit quaternion.
Eigen::Matrix3f random_rotation(std::mt19937_64& rng) {
  // Four independent normal values, once normalised, give rotations spread evenly over all
  // orientations, which uniform components would not.
  std::normal_distribution<float> g(0.0f, 1.0f);
  return Eigen::Quaternionf(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
}

// With KIVO_EMF_SOLVER_REFERENCE_OUT set, writes generated frame sequences on
// both paths with the solver's poses for reference/emf_solver.py.
TEST(EmfSolverReference, WritesCases) {
  const char* out = std::getenv("KIVO_EMF_SOLVER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_EMF_SOLVER_REFERENCE_OUT not set";
  // The seed is fixed, and each value comes from this one generator, so adding, removing or
  // reordering a draw changes all the data after it. The standard distributions may also give
  // different values under another standard library.
  std::mt19937_64 rng(107);
  // Coefficients stay between 0.5 and 2, away from zero, so each gain can be inverted.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), coef(0.5f, 2.0f), phase(-3.0f, 3.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const std::size_t n = 5;
  std::string seqs;
  int frames = 0;
  for (int seq = 0; seq < 10; ++seq) {
    const bool spatial_path = seq % 2 == 1;
    auto calib = emf_calibration(n);
    for (auto& ch : calib.channels) {
      for (auto& v : ch.rx_coef) v = coef(rng);
      for (auto& v : ch.tx_coef) v = coef(rng);
      for (auto& v : ch.fixed_phase) v = phase(rng);
    }
    // An empty slot marks a channel without spatial matrices. On odd sequences the same matrices
    // go into the slots, for making the raw frames, and into the calibration entries, for the
    // solver, so the two must stay in step.
    std::vector<std::optional<EmfSpatialMatrices>> slots(n);
    EmfSpatialCalibrationData spatial;
    spatial.model_id = 1;
    if (spatial_path) {
      for (std::size_t k = 0; k < n; ++k) {
        EmfSpatialMatrices m;
        m.rx = random_rotation(rng) * coef(rng);
        // The z flip gives this matrix a negative determinant, as in spatial_entry.
        m.tx = random_rotation(rng) * Eigen::Vector3f(1, 1, -1).asDiagonal() * coef(rng);
        for (int i = 0; i < 9; ++i) m.fixed_phase(i / 3, i % 3) = phase(rng);
        slots[k] = m;
        EmfSpatialChannel e{};
        e.rx_id = static_cast<std::uint8_t>(k);
        // Eigen stores matrices by column by default, while the calibration arrays are row by row,
        // so the order is converted explicitly.
        e.runtime.rx_full_correction_matrix = emf_row_major(m.rx);
        e.runtime.tx_full_correction_matrix = emf_row_major(m.tx);
        e.runtime.fixed_phase = emf_row_major(m.fixed_phase);
        spatial.channels.push_back(e);
      }
    }
    EmfSolver solver(calib);
    // Has to come before the first solve, so that the whole sequence runs on the spatial path.
    if (spatial_path) solver.apply_spatial_calibration(spatial);

    // Receivers moving smoothly at 3 to 15 cm from the transmitter.
    std::vector<Eigen::Vector3f> pos(n), vel(n);
    std::vector<Eigen::Matrix3f> rot(n);
    for (std::size_t k = 0; k < n; ++k) {
      // (unit + 1) / 2 lies between 0 and 1, which puts the starting distance between 0.03 and
      // 0.15 m.
      pos[k] = Eigen::Vector3f(unit(rng), unit(rng), unit(rng)).normalized() * (0.03f + 0.12f * (unit(rng) + 1) / 2);
      vel[k] = Eigen::Vector3f(unit(rng), unit(rng), unit(rng)) * 0.002f;
      rot[k] = random_rotation(rng);
    }
    const Eigen::Vector3f tx_amp(coef(rng), coef(rng), coef(rng));
    const Eigen::Vector3f tx_phase(phase(rng), phase(rng), phase(rng));
    std::string items;
    for (int f = 0; f < 50; ++f, ++frames) {
      std::vector<Eigen::Matrix3f> fields(n);
      for (std::size_t k = 0; k < n; ++k) {
        pos[k] += vel[k];
        // The step has already been taken, so a receiver can be outside the limits by one step, at
        // most about 3.5 mm. The reversed velocity brings it back to where it was on the next
        // frame.
        if (pos[k].norm() < 0.03f || pos[k].norm() > 0.15f) vel[k] = -vel[k];
        // Multiplying on the right turns the receiver about an axis fixed to itself, 0.02 rad per
        // frame or 1 rad over 50 frames.
        rot[k] = rot[k] * Eigen::AngleAxisf(0.02f, Eigen::Vector3f(1, 0.5f, 0.2f).normalized()).toRotationMatrix();
        Eigen::Matrix3f perturb;
        // Frames 0, 5, 10 and so on get noise, the rest a zero perturbation. The noise is drawn in
        // those frames alone, which also affects the random sequence.
        for (int i = 0; i < 9; ++i) perturb(i / 3, i % 3) = f % 5 == 0 ? noise(rng) : 0.0f;
        fields[k] = emf_field_matrix({pos[k], rot[k]}, perturb);
      }
      const EmfRawData raw = emf_raw_frame(calib, slots, fields, tx_amp, tx_phase);
      // One solver handles the 50 frames in order, because its choice of sign depends on the pose
      // before. A comparison has to replay them in the same order.
      const EmfPoseArray poses = solver.solve(raw, "tx");
      std::string data, res;
      // Nine significant digits are enough to read a float back exactly, so rounding in the text
      // adds no difference.
      for (float v : raw.data) data += fmt::format("{}{:.9g}", data.empty() ? "" : ",", v);
      for (const auto& p : poses.poses) {
        res += fmt::format("{}[{:.9g},{:.9g},{:.9g},{:.9g},{:.9g},{:.9g},{:.9g},{:.9g}]", res.empty() ? "" : ",",
                           p.pose.position[0], p.pose.position[1], p.pose.position[2], p.pose.orientation.x,
                           p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w, p.confidence);
      }
      items += fmt::format("{}{{\"data\":[{}],\"poses\":[{}]}}", items.empty() ? "" : ",\n", data, res);
    }
    std::string cal, spat;
    for (const auto& ch : calib.channels) {
      cal += fmt::format("{}{{\"rx\":[{:.9g},{:.9g},{:.9g}],\"tx\":[{:.9g},{:.9g},{:.9g}],\"phase\":[{:.9g}]}}",
                         cal.empty() ? "" : ",", ch.rx_coef[0], ch.rx_coef[1], ch.rx_coef[2], ch.tx_coef[0],
                         ch.tx_coef[1], ch.tx_coef[2], fmt::join(ch.fixed_phase, ","));
    }
    for (const auto& e : spatial.channels) {
      spat += fmt::format("{}{{\"rx_id\":{},\"rx\":[{:.9g}],\"tx\":[{:.9g}],\"phase\":[{:.9g}]}}",
                          spat.empty() ? "" : ",", e.rx_id, fmt::join(e.runtime.rx_full_correction_matrix, ","),
                          fmt::join(e.runtime.tx_full_correction_matrix, ","), fmt::join(e.runtime.fixed_phase, ","));
    }
    seqs += fmt::format("{}{{\"channels\":[{}],\"spatial\":[{}],\"frames\":[{}]}}", seqs.empty() ? "" : ",\n", cal,
                        spat, items);
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // written before the last check.
  std::ofstream(out) << fmt::format("[{}]\n", seqs);
  EXPECT_EQ(frames, 500);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
