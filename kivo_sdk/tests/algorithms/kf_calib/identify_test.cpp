/*
 * Checks the mount identification against generated recordings whose true rotations are known. A
 * setup holds the planted mounts and a protocol the order of rests and sweeps; the generator turns
 * them into IMU and EMF streams, and the identified rotation is compared with the planted one by
 * angle. Some tests go through identify_imu_mount, which takes a job and returns a finger or a
 * palm result; others call the finger, palm, segmentation or summary step directly to reach its
 * own fields. Failures are checked by error kind or by text, and warnings through a log capture
 * that has to be open before the call under test.
 */
#include "kivo_sdk/algorithms/kf_calib/identify.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_testing/sdk/imu_mount_recording.hpp"

namespace kivo_sdk::algorithms::kf_calib {
namespace {

namespace gen = kivo_sdk::testing::imu_mount;
using gen::angle_between_deg;
using gen::FingerProtocol;
using gen::kDeg;
using kivo::log::Level;

// Hands over the whole set of EMF streams, not just the finger's own; the target, cast from the
// finger's index, tells the identification which one to use. Callers keep the recording alive
// while the job is in use.
IdentificationJob finger_job(const gen::Recording& rec, std::size_t finger, double grav_up_sign = 1.0) {
  IdentificationJob job;
  job.target = static_cast<MountTarget>(finger);
  job.imu = rec.imu;
  job.emf = rec.emf;
  job.grav_up_sign = grav_up_sign;
  job.rho = 0.4;
  return job;
}

// Needs a successful finger result: std::get throws if the variant holds a palm result. The
// reference points into r, so r has to outlive it.
const FingerIdentification& finger_of(const kivo::Result<MountIdentification, IdentificationError>& r) {
  return std::get<FingerIdentification>(r.value());
}

// Guards the figures that have no expected value of their own: a NaN or infinity in a diagnostic
// would otherwise pass unnoticed beside a correct rotation. It also checks the bookkeeping of the
// EMF fit, which may drop pairs but must keep at least one and cannot keep more than it was given.
void expect_finite_figures(const FingerIdentification& f) {
  const FingerMountResult& m = f.mount;
  for (const double x : {m.swept_flex_deg, m.swept_abd_deg, m.cone_flex_p90_deg, m.cone_abd_p90_deg, m.sep_deg,
                         m.grav_y, m.grav_norm, m.abd_grav_angle_deg, m.stray_max_deg, m.coherence_flex,
                         m.coherence_abd, f.rx.sig21, f.rx.res_p50_deg, f.rx.res_p90_deg})
    EXPECT_TRUE(std::isfinite(x));
  EXPECT_TRUE(m.gyro_bias_dps.allFinite());
  EXPECT_TRUE(m.r_dh.allFinite());
  EXPECT_TRUE(f.rx.r_rx.allFinite());
  EXPECT_GT(f.rx.n_pairs, kMinEmfPairs - 1);
  EXPECT_GT(f.rx.n_kept, 0u);
  EXPECT_LE(f.rx.n_kept, f.rx.n_pairs);
}

// Plants both unknowns, the IMU's rotation on the finger and the receiver's against the IMU, and
// expects each back on its own. The limit of 2 degrees is on the angle of the remaining rotation,
// so it covers errors about every axis at once.
TEST(KfCalibFinger, RandomMountsAreRecoveredWithin2Degrees) {
  std::mt19937 rng(2026);
  for (int trial = 0; trial < 6; ++trial) {
    gen::FingerSetup setup;
    setup.r_dh = gen::random_rotation(rng);
    setup.r_rx = gen::random_rotation(rng);
    // Six trials over five fingers: 0, 1, 2, 3, 4 and then 0 again, so each target is used at
    // least once. The seed changes with the trial as well, which keeps trials 0 and 5 apart.
    setup.finger = static_cast<std::size_t>(trial % 5);
    setup.seed = 100 + static_cast<unsigned>(trial);
    const gen::Recording rec = gen::record_finger(FingerProtocol::standard(), setup);
    const auto r = identify_imu_mount(finger_job(rec, setup.finger));
    // An assertion, since r holds no value to read after a failure; it ends the whole test at the
    // first trial that cannot be solved. The checks below it are expectations, so one trial can
    // report several of them.
    ASSERT_TRUE(r) << trial << ": " << r.error().to_string();
    const FingerIdentification& f = finger_of(r);
    EXPECT_LT(angle_between_deg(f.mount.r_dh, setup.r_dh), 2.0) << trial;
    EXPECT_LT(angle_between_deg(f.rx.r_rx, setup.r_rx), 2.0) << trial;
    EXPECT_FALSE(f.mount.grav_flip);
    EXPECT_FALSE(f.mount.grav_weak);
    EXPECT_NEAR(f.mount.grav_y, 1.0, 0.01);
    EXPECT_NEAR(f.mount.grav_norm, kKfGravity, 0.01);
    EXPECT_NEAR(f.mount.sep_deg, 90.0, 2.0);
    EXPECT_EQ(f.mount.abd_dropped, 0u);
    // The planted bias is in radians per second and the result in degrees per second; dividing by
    // kDeg converts it.
    EXPECT_NEAR((f.mount.gyro_bias_dps - setup.bias / kDeg).norm(), 0, 0.1);
    // A determinant of +1 rules out a reflection, which could also have orthonormal rows.
    EXPECT_NEAR(f.mount.r_dh.determinant(), 1.0, 1e-9);
    expect_finite_figures(f);
  }
}

TEST(KfCalibPalm, PlantedPalmMountWithin2Degrees) {
  std::mt19937 rng(73);
  for (int trial = 0; trial < 3; ++trial) {
    gen::PalmSetup setup;
    setup.b_palm = gen::random_rotation(rng);
    setup.seed = 300 + static_cast<unsigned>(trial);
    const gen::Recording rec = gen::record_palm(setup);
    IdentificationJob job;
    job.target = MountTarget::Palm;
    job.imu = rec.imu;
    job.emf = rec.emf;
    const auto r = identify_imu_mount(job);
    ASSERT_TRUE(r) << trial << ": " << r.error().to_string();
    const PalmMountResult& p = std::get<PalmMountResult>(r.value());
    EXPECT_LT(angle_between_deg(p.r_palm, setup.b_palm), 2.0) << trial;
    for (const double x : {p.sig21, p.sig31, p.res_p50_deg, p.res_p90_deg, p.swept_deg}) EXPECT_TRUE(std::isfinite(x));
    // The same 0.15 below which the axis spread error is raised, see
    // SingleAxisMotionIsTheBlindSpot: a solved mount must lie on the other side of it.
    EXPECT_GE(p.sig21, 0.15);
    EXPECT_GE(p.n_pairs, kMinEmfPairs);
    EXPECT_LE(p.n_kept, p.n_pairs);
    // The still frames find no consensus: the rests before and after the motion.
    EXPECT_NEAR(static_cast<double>(p.cons_rej), 2 * setup.rest / gen::kEmfDt, 10);
    // No fingertip slips in this setup, so all four fingers must have taken part in every accepted
    // pair. SlippingFingertipIsOutvoted covers the other case.
    for (const std::size_t used : p.used_per_finger) EXPECT_EQ(used, p.n_pairs);
    EXPECT_GT(p.swept_deg, 400.0);
  }
}

gen::Recording standard_finger(const gen::FingerSetup& setup = {}) {
  return gen::record_finger(FingerProtocol::standard(), setup);
}

// With one sweep there is no abduction phase to find the second axis from, so the call must fail,
// and the text must give the user the rests that were seen. The protocol runs 2.5 s of rest, 3 x
// 1.5 s of flexion up to 7.0 s and rest until 9.5 s.
TEST(KfCalibFinger, SingleSweepFailsNamingTheRests) {
  FingerProtocol p;
  p.rest(2.5).flex(3, 60 * kDeg, 1.5).rest(2.5);
  const gen::Recording rec = gen::record_finger(p, {});
  const auto r = identify_imu_mount(finger_job(rec, 1));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<IdentificationError::Message>());
  // Kept in a named string because the matches in m are iterators into it; a temporary would leave
  // them dangling.
  const std::string text = r.error().to_string();
  const std::regex form(
      R"(identification failed: only 1 motion phase\(s\) detected \(need 2: flexion then abduction\); check that the )"
      R"(rest between phases is >= 1\.2s and the motion is large enough; rest segments: )"
      R"(\["(\d+\.\d)-(\d+\.\d)s", "(\d+\.\d)-(\d+\.\d)s"\])");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  // The two rests of the protocol, from their first to their last sample.
  const double expected[] = {0.0, 2.5, 7.0, 9.5};
  // m[0] is the whole match, so the four times start at m[1]. The tolerance has to cover both the
  // rounding to tenths in the text and the shift of a detected edge against the planted one.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::stod(m[i + 1].str()), expected[i], 0.21) << text;
}

// The pause of 1.0 s lies under the 1.2 s minimum, so both sweeps must come out as one phase. By
// the protocol the flexion ends at 7.0 s and the abduction starts at 8.0 s; a phase that reaches
// past 9.0 s therefore contains both. The pause must not turn up among the rests either, which
// leaves two.
TEST(KfCalibPhases, RestShorterThanTheMinimumDoesNotCut) {
  FingerProtocol p;
  p.rest(2.5).flex(3, 60 * kDeg, 1.5).rest(1.0).abduct(4, 25 * kDeg, 0.9).rest(2.5);
  const gen::Recording rec = gen::record_finger(p, {});
  const MotionSegmentation seg = segment_motion_phases(rec.imu);
  ASSERT_EQ(seg.phases.size(), 1u);
  EXPECT_LT(rec.imu[seg.phases[0].start].t, 2.5);    // from the first sweep
  // The end index is exclusive, so the last sample of the phase is at end - 1.
  EXPECT_GT(rec.imu[seg.phases[0].end - 1].t, 9.0);  // through the second
  ASSERT_EQ(seg.rests.size(), 2u);
  const auto r = identify_finger_mount(rec.imu, 1.0, 0.4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("only 1 motion phase(s) detected"), std::string::npos);
}

// An extra small flexion of about 40 degrees comes before the two real phases of about 90 and 60.
// Dropping the smallest leaves phases 1 and 2, and the earlier of them has to be read as flexion.
TEST(KfCalibFinger, ThreePhasesKeepTheTwoLargestInTimeOrder) {
  gen::FingerSetup setup;
  setup.r_dh = Mat3(Eigen::AngleAxisd(0.7, Vec3(0.3, -0.4, 0.8).normalized()));
  FingerProtocol p;
  p.rest(2.5).flex(1, 25 * kDeg, 1.2).rest(2.5).flex(1, 50 * kDeg, 1.5).rest(2.5).abduct(2, 17 * kDeg, 0.8).rest(2.5);
  const gen::Recording rec = gen::record_finger(p, setup);
  const MotionSegmentation seg = segment_motion_phases(rec.imu);
  ASSERT_EQ(seg.phases.size(), 3u);
  EXPECT_NEAR(seg.phases[0].sweep_deg, 40, 8);
  EXPECT_NEAR(seg.phases[1].sweep_deg, 90, 8);
  EXPECT_NEAR(seg.phases[2].sweep_deg, 60, 8);

  kivo::log::ScopedCapture capture(Level::Trace);
  const auto r = identify_finger_mount(rec.imu, 1.0, 0.4);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(capture->contains(Level::Warn, kKfCalibTarget,
                                "imu_mount calib: 3 motion phases detected, keeping the 2 with the largest sweep"));
  // Compared exactly: the reported sweeps must be the segmentation's own figures for the phases
  // that were kept, not values that merely come close.
  EXPECT_EQ(r->swept_flex_deg, seg.phases[1].sweep_deg);
  EXPECT_EQ(r->swept_abd_deg, seg.phases[2].sweep_deg);
  EXPECT_LT(angle_between_deg(r->r_dh, setup.r_dh), 2.0);
}

// Covers both sides of the 15 degree stray limit named in the error text: a bend of 40 degrees
// drops the samples, one of 8 degrees stays below it and is corrected. The call takes the IMU
// stream alone, so EMF plays no part in either outcome.
TEST(KfCalibFinger, BentFingerDuringTheSidewaysSweep) {
  struct Case {
    double bend_deg;
    bool held;  // bent before the sideways sweeps and kept bent, else bending with each
    double rho;
    bool solved;
  };
  // A finger held bent leaves too few straight samples; a slight bend with
  // each sweep is turned back by the stray correction (rho 1 undoes it fully).
  for (const Case c : {Case{40, true, 0.4, false}, Case{8, false, 1.0, true}}) {
    gen::FingerSetup setup;
    setup.r_dh = Mat3(Eigen::AngleAxisd(1.1, Vec3(-0.5, 0.2, 0.6).normalized()));
    const double bend = c.bend_deg * kDeg;
    FingerProtocol p;
    p.rest(2.5).flex(3, 60 * kDeg, 1.5).rest(2.5);
    if (c.held) {
      // drift takes a duration and a rate: 40 degrees over 0.2 s is 200 degrees per second. The
      // second drift undoes the first, so the finger is straight again in the closing rest.
      p.drift(0.2, bend / 0.2).abduct(4, 25 * kDeg, 0.9).drift(0.2, -bend / 0.2);
    } else {
      p.abduct(4, 25 * kDeg, 0.9, bend);
    }
    p.rest(2.5);
    const gen::Recording rec = gen::record_finger(p, setup);
    const auto r = identify_finger_mount(rec.imu, 1.0, c.rho);
    // Has to come before either branch reads r: the value exists only for the solved case and the
    // error only for the other.
    ASSERT_EQ(static_cast<bool>(r), c.solved) << c.bend_deg;
    if (c.solved) {
      EXPECT_NEAR(r->stray_max_deg, c.bend_deg, 0.5);
      EXPECT_LT(angle_between_deg(r->r_dh, setup.r_dh), 2.0);
      continue;
    }
    const auto* few = r.error().get_if<IdentificationError::TooFewValidPairs>();
    ASSERT_NE(few, nullptr) << r.error().to_string();
    // The abduction axis needs 50 pairs, the EMF fit 300. Checking the number shows which of the
    // two ran short, as both report the same kind of error.
    EXPECT_EQ(few->need, 50u);
    EXPECT_LT(few->have, 50u);
    const std::regex form(
        R"(identification failed: only (\d+) valid sample pairs \(need 50\): abduction axis: (\d+) samples dropped )"
        R"(for \|S~\| > 15 deg; keep the finger straight while sweeping sideways)");
    std::smatch m;
    const std::string text = r.error().to_string();
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    EXPECT_EQ(std::stoul(m[1].str()), few->have);
    // A large dropped count shows that the shortage comes from the stray limit and not from a
    // sweep that was too short to begin with.
    EXPECT_GT(std::stoul(m[2].str()), 100u);
  }
}

// The two axes leave a half turn about the flexion axis open, and gravity settles it. Tilting the
// palm about x by t gives a projection of -cos(t): acos(-0.8), about 143 degrees, gives 0.8, and
// 90 degrees gives 0. With 0.8 the sign given by the caller decides whether the axes are flipped;
// with 0 there is nothing to decide by, so the mount stays as found and a warning is due.
TEST(KfCalibFinger, GravityArbitration) {
  const Mat3 r_dh(Eigen::AngleAxisd(0.9, Vec3(0.1, 0.7, -0.3).normalized()));
  const Mat3 half_turn = Eigen::Vector3d(-1, -1, 1).asDiagonal();  // about the distal z (flexion) axis
  struct Case {
    double palm_tilt_deg, sign;
    double grav_y;
    bool flipped, weak;
    Mat3 expected;
    // Null means that the case must log nothing at all.
    const char* line;
  };
  const char* flip_line =
      "imu_mount calib: gravity arbitration: first abduction direction disagrees with the protocol, flipping n/bone "
      "axes 180 deg about the flexion axis";
  const Case cases[] = {
      {std::acos(-0.8) / kDeg, 1.0, 0.8, false, false, r_dh, nullptr},
      {std::acos(-0.8) / kDeg, -1.0, 0.8, true, false, half_turn * r_dh, flip_line},
      {90.0, 1.0, 0.0, false, true, r_dh, "imu_mount calib: weak gravity projection on n"},
  };
  for (const Case& c : cases) {
    gen::FingerSetup setup;
    setup.r_dh = r_dh;
    setup.palm = Mat3(Eigen::AngleAxisd(c.palm_tilt_deg * kDeg, Vec3::UnitX()));
    const gen::Recording rec = standard_finger(setup);
    // Opened anew for each case, so that lines from one case cannot satisfy or spoil the checks of
    // the next.
    kivo::log::ScopedCapture capture(Level::Trace);
    const auto r = identify_finger_mount(rec.imu, c.sign, 0.4);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_NEAR(r->grav_y, c.grav_y, 0.02) << c.palm_tilt_deg << " " << c.sign;
    EXPECT_EQ(r->grav_flip, c.flipped);
    EXPECT_EQ(r->grav_weak, c.weak);
    EXPECT_LT(angle_between_deg(r->r_dh, c.expected), 2.0);
    // Must hold in the flipped case too: the half turn negates the first two rows of r_dh and
    // leaves the third, the flexion axis, as it was.
    EXPECT_NEAR(r->r_dh.row(2).dot(-r->flex_axis), 1.0, 1e-12);  // distal z opposite the flexion axis
    if (c.flipped) {
      EXPECT_TRUE(capture->contains(Level::Info, kKfCalibTarget, c.line));
    }
    if (c.weak) {
      EXPECT_EQ(capture->count_containing(Level::Warn, kKfCalibTarget, c.line), 1u);
    }
    if (!c.line) {
      EXPECT_TRUE(capture->lines().empty());
    }
  }
}

// A solved IMU mount must not hide a failed receiver fit. Two ways to run short of pairs are
// tried, low confidence over the full length and good confidence over too few frames, and both
// must end in the same error.
TEST(KfCalibFinger, TooLittleEmfFailsTheFingerEvenWithItsImuSolved) {
  gen::FingerSetup low;
  low.emf_confidence = 0.8;  // below the 0.85 a pair needs
  gen::Recording short_emf = standard_finger();
  for (auto& stream : short_emf.emf) stream.resize(500);  // the first 5 s: part of one phase
  for (const gen::Recording& rec : {standard_finger(low), short_emf}) {
    // Shows that the IMU half is solvable by itself, so the failure below can only come from the
    // EMF half.
    ASSERT_TRUE(identify_finger_mount(rec.imu, 1.0, 0.4));
    const auto r = identify_imu_mount(finger_job(rec, 1));
    ASSERT_FALSE(r);
    const auto* few = r.error().get_if<IdentificationError::TooFewValidPairs>();
    ASSERT_NE(few, nullptr) << r.error().to_string();
    EXPECT_LT(few->have, 300u);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("identification failed: only {} valid sample pairs (need 300): direct R_rx_imu: not enough "
                          "motion, low EMF confidence, or misaligned streams",
                          few->have));
  }
}

// Three steady fingertips must outvote the one that moves against the palm.
TEST(KfCalibPalm, SlippingFingertipIsOutvoted) {
  gen::PalmSetup setup;
  setup.b_palm = Mat3(Eigen::AngleAxisd(2.2, Vec3(0.4, -0.8, 0.1).normalized()));
  setup.slipping = 2;  // the middle finger
  const gen::Recording rec = gen::record_palm(setup);
  // Leaves out the thumb's stream, which shifts the numbering by one: stream 2 of the recording,
  // the slipping one, becomes entry 1 of used_per_finger.
  const auto r = identify_palm_mount(std::span(rec.emf).subspan(1), rec.imu);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_LT(angle_between_deg(r->r_palm, setup.b_palm), 2.0);
  // Under 5 percent of the pairs: with 1000 pairs, fewer than 50 may use the slipping finger. Some
  // chance agreement is allowed.
  EXPECT_LT(r->used_per_finger[1], r->n_pairs / 20);
  for (const std::size_t f : {0, 2, 3}) EXPECT_EQ(r->used_per_finger[f], r->n_pairs) << f;
}

// Turning about one axis leaves the rotation about that axis undetermined, so a mount returned
// here would be arbitrary in that angle. The call must refuse it by the ratio of the singular
// values.
TEST(KfCalibPalm, SingleAxisMotionIsTheBlindSpot) {
  gen::PalmSetup setup;
  setup.single_axis = true;
  setup.b_palm = Mat3(Eigen::AngleAxisd(0.4, Vec3(1, 1, 0).normalized()));
  const gen::Recording rec = gen::record_palm(setup);
  const auto r = identify_palm_mount(std::span(rec.emf).subspan(1), rec.imu);
  ASSERT_FALSE(r);
  const auto* spread = r.error().get_if<IdentificationError::AxisSpread>();
  ASSERT_NE(spread, nullptr) << r.error().to_string();
  EXPECT_LT(spread->ratio, 0.15);
  EXPECT_EQ(r.error().to_string(), fmt::format("identification failed: axis spread sigma2/sigma1={:.2f} (< 0.15), "
                                               "single-axis blind spot; add pitch, roll and twist motion",
                                               spread->ratio));
  EXPECT_TRUE(std::regex_match(r.error().to_string(), std::regex(R"(.*sigma2/sigma1=0\.\d\d \(< 0\.15\).*)")));
}

// One table for inputs that must be refused before any solving. A single sample or frame counts as
// empty, since it spans no interval, and the text has to name the stream at fault.
TEST(KfCalibIdentify, EmptyAndMismatchedStreams) {
  const gen::Recording finger = standard_finger();
  const gen::Recording palm = gen::record_palm({});
  std::vector<std::vector<EmfPoseSample>> one_frame(5, std::vector<EmfPoseSample>(1));
  // The palm is solved from the four other fingers, so with the thumb alone no usable stream is
  // left.
  std::vector<std::vector<EmfPoseSample>> thumb_only(palm.emf.begin(), palm.emf.begin() + 1);
  std::vector<std::vector<EmfPoseSample>> uneven = palm.emf;
  // One frame short in one stream is enough: the streams are compared frame by frame and have to
  // stay in step.
  uneven[3].pop_back();
  struct Case {
    const char* name;
    MountTarget target;
    std::span<const ImuSample> imu;
    std::span<const std::vector<EmfPoseSample>> emf;
    const char* text;
  };
  const Case cases[] = {
      {"finger without imu", MountTarget::Index, {}, finger.emf, "failed: empty input stream: imu"},
      {"finger with one imu sample", MountTarget::Index, std::span(finger.imu).first(1), finger.emf,
       "failed: empty input stream: imu"},
      {"finger without emf streams", MountTarget::Index, finger.imu, {}, "failed: empty input stream: emf"},
      {"finger with one emf frame", MountTarget::Index, finger.imu, one_frame, "failed: empty input stream: emf"},
      {"palm without imu", MountTarget::Palm, {}, palm.emf, "failed: empty input stream: palm imu"},
      {"palm without emf", MountTarget::Palm, palm.imu, {}, "failed: empty input stream: emf"},
      {"palm with the thumb's stream only", MountTarget::Palm, palm.imu, thumb_only, "failed: empty input stream: emf"},
      {"palm with uneven streams", MountTarget::Palm, palm.imu, uneven,
       "identification failed: per-finger EMF streams differ in length (must come from the same emf_poses frame "
       "sequence)"},
  };
  for (const Case& c : cases) {
    IdentificationJob job;
    job.target = c.target;
    job.imu = c.imu;
    job.emf = c.emf;
    const auto r = identify_imu_mount(job);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

// The span from the first sample to the first detected rest counts as a leading segment of its
// own. At 0.7 s it is under the 1 s limit and brings the warning; at 3 s it is long enough,
// although the finger was moving, and no warning is due.
TEST(KfCalibFinger, LeadingRestWarningAndLeadingSegment) {
  {
    // A slow drift first: the first rest starts 0.7 s in.
    FingerProtocol p;
    p.drift(0.7, 0.2).rest(2.5).flex(3, 60 * kDeg, 1.5).rest(2.5).abduct(4, 25 * kDeg, 0.9).rest(2.5);
    const gen::Recording rec = gen::record_finger(p, {});
    kivo::log::ScopedCapture capture(Level::Trace);
    const auto r = identify_finger_mount(rec.imu, 1.0, 0.4);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto lines = capture->lines();
    // Exactly one line, so the short leading rest must not set off further messages.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_TRUE(std::regex_match(lines[0].message,
                                 std::regex(R"(imu_mount calib: leading rest only 0\.[5-7]s \(< 1s\): gravity anchor )"
                                            R"(unreliable; roll source and gravity self-check are not trustworthy)")))
        << lines[0].message;
  }
  {
    // Moving from the first sample; the first rest comes 3 s in.
    FingerProtocol p;
    p.flex(1, 60 * kDeg, 3.0).rest(2.5).abduct(4, 25 * kDeg, 0.9).rest(2.5);
    const gen::Recording rec = gen::record_finger(p, {});
    const MotionSegmentation seg = segment_motion_phases(rec.imu);
    ASSERT_GE(seg.rests.size(), 2u);
    EXPECT_EQ(seg.rests[0].start, 0u);
    // The leading segment ends where the first real rest begins, with no gap between them.
    EXPECT_EQ(seg.rests[0].end, seg.rests[1].start);
    EXPECT_NEAR(seg.rests[1].start * seg.dt, 3.0, 0.2);
    kivo::log::ScopedCapture capture(Level::Trace);
    const auto r = identify_finger_mount(rec.imu, 1.0, 0.4);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(capture->count_containing(Level::Warn, kKfCalibTarget, "leading rest only"), 0u);
    // The gravity anchor: 20 % to 80 % of the leading span.
    const std::size_t len = seg.rests[0].end;
    Vec3 sum = Vec3::Zero();
    // Integer bounds with an exclusive end: a span of 600 samples averages 120 to 479, which is
    // 360 samples. The tolerance of 1e-9 pins the window itself, as another choice of samples
    // would give another mean.
    for (std::size_t i = len / 5; i < len * 4 / 5; ++i) sum += rec.imu[i].accel;
    EXPECT_NEAR(r->grav_norm, (sum / static_cast<double>(len * 4 / 5 - len / 5)).norm(), 1e-9);
  }
}

TEST(KfCalibPhases, RepeatedTimestampsGiveNoIntervalAndNoPhase) {
  // A stream whose clock stood still: no sample interval to smooth or sweep over.
  std::vector<ImuSample> imu = standard_finger().imu;
  for (ImuSample& s : imu) s.t = 5.0;
  const MotionSegmentation seg = segment_motion_phases(imu);
  EXPECT_EQ(seg.dt, 0.0);
  EXPECT_TRUE(seg.phases.empty());
  // The rest shrinks to sample 0 alone, which is why the error below prints 5.0 twice. The extra
  // parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(seg.rests, (std::vector<RestSegment>{{0, 1}}));
  const auto r = identify_finger_mount(imu, 1.0, 0.4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("only 0 motion phase(s) detected"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("rest segments: [\"5.0-5.0s\"]"), std::string::npos);
}

// The summary has to work on a recording still in progress, from no samples at all up to the
// finished one.
TEST(KfCalibSummary, ProgressOfARecording) {
  EXPECT_TRUE(summarize_imu_recording({}).phases.empty());
  const gen::Recording rec = standard_finger();
  const ImuRecordingSummary one = summarize_imu_recording(std::span(rec.imu).first(1));
  EXPECT_TRUE(one.phases.empty());
  EXPECT_EQ(one.total_sweep_deg, 0.0);
  EXPECT_EQ(one.trailing_rest_s, 0.0);
  EXPECT_EQ(one.last_t, 0.0);

  const ImuRecordingSummary whole = summarize_imu_recording(rec.imu);
  ASSERT_EQ(whole.phases.size(), 2u);
  EXPECT_NEAR(whole.trailing_rest_s, 2.5, 0.2);
  EXPECT_EQ(whole.last_t, rec.imu.back().t);
  // Motion outside the two phases must add nothing to the total, so the rests may not leak gyro
  // noise or bias into it.
  EXPECT_NEAR(whole.total_sweep_deg, whole.phases[0].sweep_deg + whole.phases[1].sweep_deg, 1e-6);
  EXPECT_GT(whole.phases[1].sweep_deg, 50.0);

  // Halfway through the flexion sweeps: still moving, no phase closed off by a second rest yet.
  const ImuRecordingSummary partway = summarize_imu_recording(std::span(rec.imu).first(900));
  EXPECT_EQ(partway.trailing_rest_s, 0.0);
  EXPECT_LE(partway.phases.size(), 1u);
  // The total already counts the sweep under way, whether or not a phase has been closed for it.
  EXPECT_GT(partway.total_sweep_deg, 100.0);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::kf_calib
