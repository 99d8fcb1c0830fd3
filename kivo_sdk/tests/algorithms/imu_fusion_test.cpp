/*
 * Checks a complementary filter that turns gyroscope and accelerometer samples into an orientation
 * quaternion in x, y, z, w order. The first usable sample sets the tilt from gravity, and later
 * ones integrate the rates over the time since the previous sample, then pull towards the measured
 * gravity. Each filter carries its orientation and last timestamp from call to call, so the order
 * of the updates is part of every test. Many tests run a second filter beside the first and
 * compare the two. The last test writes random sequences with their outputs for an external
 * script.
 */
#include "kivo_sdk/algorithms/imu_fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo::log::Level;
using kivo_core::schemas::ImuData;

// Time is in microseconds, so 10'000 is a step of 10 ms.
ImuData sample(std::uint64_t t_us, std::array<double, 3> w, std::array<double, 3> a) {
  ImuData s{};
  s.header.timestamp_us = t_us;
  s.angular_velocity = {w[0], w[1], w[2]};
  s.linear_acceleration = {a[0], a[1], a[2]};
  return s;
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. The default tolerance fits expected values written to nine decimals.
void expect_quat(const Quatd& got, const Quatd& want, double tol = 1e-9) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

constexpr std::array<double, 3> kZero{0, 0, 0};
constexpr std::array<double, 3> kUp{0, 0, 9.81};

TEST(ImuComplementaryFilter, FirstSampleTiltsFromGravity) {
  struct Case {
    std::array<double, 3> a;
    Quatd q;
  };
  // Gravity fixes roll and pitch but not the heading, which starts at 0. For {1, 2, 9} the roll is
  // atan2(2, 9) = 0.2187 and the pitch atan2(-1, sqrt(85)) = -0.1080, so x = sin(0.1093) *
  // cos(0.0540) = 0.10896.
  const Case cases[] = {
      {{0, 0, 9.81}, {0, 0, 0, 1}},
      {{0, 9.81, 0}, {0.707106781, 0, 0, 0.707106781}},
      {{1, 2, 9}, {0.108957592, -0.053672746, 0.005891777, 0.992578846}},
  };
  for (const auto& c : cases) {
    ImuComplementaryFilter f(0.98);
    expect_quat(f.update(sample(1000, kZero, c.a)), c.q);
  }
}

TEST(ImuComplementaryFilter, ZeroAccelerationOnFirstSampleGivesIdentityAndInitialises) {
  kivo::log::ScopedCapture capture(Level::Trace);
  ImuComplementaryFilter f(0.98);
  // Time 0 becomes the reference even though no tilt could be measured, which is why the next
  // sample has a step of 10 ms.
  expect_quat(f.update(sample(0, kZero, kZero)), {0, 0, 0, 1});
  EXPECT_TRUE(capture->contains(Level::Warn, kImuFusionTarget,
                                "ImuComplementaryFilter: zero acceleration, returning identity"));
  // Initialised: the next sample integrates from identity.
  expect_quat(f.update(sample(10'000, {0, 0, 1}, kZero)), {0, 0, 0.004999938, 0.999987500});
}

TEST(ImuComplementaryFilter, GyroscopeStepAboutZ) {
  ImuComplementaryFilter f(0.98);
  f.update(sample(0, kZero, kUp));
  // One linear step followed by normalising: half of 1 rad/s * 0.01 s gives z = 0.005 beside w =
  // 1, and dividing by sqrt(1.000025) gives 0.004999938. The exact rotation would give sin(0.005)
  // = 0.004999979, which the tolerance tells apart. Gravity stays along z and adds nothing.
  expect_quat(f.update(sample(10'000, {0, 0, 1}, kUp)), {0, 0, 0.004999938, 0.999987500});
}

TEST(ImuComplementaryFilter, GravityCorrectionPullsTowardsTilt) {
  ImuComplementaryFilter f(0.98);
  f.update(sample(0, kZero, kUp));
  // Gravity as seen with a roll of 0.1 rad, at its usual length.
  const std::array<double, 3> tilted{0, 9.81 * std::sin(0.1), 9.81 * std::cos(0.1)};
  // The pull is 1 - alpha times the sine of the error: 0.02 * 0.0998334 = 0.0019967 rad, half of
  // which is x. The second update starts about 0.002 rad closer, so it adds slightly less,
  // 0.0009785.
  expect_quat(f.update(sample(10'000, kZero, tilted)), {0.000998334, 0, 0, 0.999999502});
  expect_quat(f.update(sample(20'000, kZero, tilted)), {0.001976797, 0, 0, 0.999998046});
}

TEST(ImuComplementaryFilter, AlphaIsClampedWithAWarning) {
  struct Case {
    double given;
    double stored;
    bool warned;
  };
  // Both ends, 0 and 1, are accepted silently. NaN compares false with either bound, so a plain
  // clamp would let it through; it has to end as 1, which means gyroscope only.
  const Case cases[] = {{-0.5, 0.0, true}, {1.5, 1.0, true},    {0.0, 0.0, false},
                        {1.0, 1.0, false}, {0.98, 0.98, false}, {std::numeric_limits<double>::quiet_NaN(), 1.0, true}};
  for (const auto& c : cases) {
    kivo::log::ScopedCapture capture(Level::Trace);
    const ImuComplementaryFilter f(c.given);
    EXPECT_EQ(f.alpha(), c.stored) << c.given;
    EXPECT_EQ(capture->count_containing(Level::Warn, kImuFusionTarget, "out of range (0,1), clamped"),
              c.warned ? 1u : 0u)
        << c.given;
  }
  kivo::log::ScopedCapture capture(Level::Trace);
  // The warning comes from the constructor, so a temporary is enough to check its text.
  ImuComplementaryFilter(-0.5);
  EXPECT_TRUE(capture->contains(Level::Warn, kImuFusionTarget,
                                "ImuComplementaryFilter: alpha=-0.5 out of range (0,1), clamped"));
}

TEST(ImuComplementaryFilter, AlphaOneSwitchesTheCorrectionOff) {
  ImuComplementaryFilter f(1.0);
  f.update(sample(0, kZero, kUp));
  const std::array<double, 3> tilted{0, 9.81 * std::sin(0.1), 9.81 * std::cos(0.1)};
  // The same input moved x by 0.000998 at alpha 0.98. Here the weight 1 - alpha is 0 and the
  // orientation stays put.
  expect_quat(f.update(sample(10'000, kZero, tilted)), {0, 0, 0, 1}, 1e-15);
}

TEST(ImuComplementaryFilter, RepeatedOrBackwardsTimestampKeepsTheOrientation) {
  ImuComplementaryFilter f(0.98);
  f.update(sample(1'000'000, kZero, kUp));
  const Quatd first = f.update(sample(1'010'000, {0, 0, 1}, kUp));
  // A step of zero returns the stored orientation bit for bit, although the sample carries a rate.
  EXPECT_EQ(f.update(sample(1'010'000, {0, 0, 1}, kUp)), first);
  EXPECT_EQ(f.update(sample(500'000, {0, 0, 1}, kUp)), first);
  // The backwards timestamp became the reference: 10 ms later integrates 10 ms.
  ImuComplementaryFilter g(0.98);
  // One filter takes a single 10 ms step and another takes two. The filter under test must match
  // the second, since only its steps to 1'010'000 and 510'000 count.
  g.update(sample(0, kZero, kUp));
  const Quatd one_step = g.update(sample(10'000, {0, 0, 1}, kUp));
  const Quatd after = f.update(sample(510'000, {0, 0, 1}, kUp));
  ImuComplementaryFilter h(0.98);
  h.update(sample(0, kZero, kUp));
  h.update(sample(10'000, {0, 0, 1}, kUp));
  expect_quat(after, h.update(sample(20'000, {0, 0, 1}, kUp)), 1e-15);
  // Guards against the last update having been skipped too, which would have left the result of a
  // single step.
  EXPECT_NE(one_step, after);
}

TEST(ImuComplementaryFilter, GapAboveFiveSecondsIsNotIntegrated) {
  ImuComplementaryFilter f(0.98);
  f.update(sample(0, kZero, kUp));
  // The rate over 6 s is dropped, but the timestamp is kept. The next sample, 10 ms later,
  // therefore gives one ordinary step.
  EXPECT_EQ(f.update(sample(6'000'000, {0, 0, 1}, kUp)), (Quatd{0, 0, 0, 1}));
  expect_quat(f.update(sample(6'010'000, {0, 0, 1}, kUp)), {0, 0, 0.004999938, 0.999987500});
  // Exactly five seconds still integrates.
  ImuComplementaryFilter g(0.98);
  g.update(sample(0, kZero, kUp));
  // The limit itself is included: 0.1 rad/s over 5 s turns by about half a radian, far from
  // identity.
  EXPECT_NE(g.update(sample(5'000'000, {0, 0, 0.1}, kUp)), (Quatd{0, 0, 0, 1}));
}

TEST(ImuComplementaryFilter, CorrectionOnlyForPlausibleGravity) {
  // Same rotation, acceleration along +y of various norms: only the gated
  // norms leave the pure gyroscope result.
  auto run = [](double norm) {
    ImuComplementaryFilter f(0.98);
    f.update(sample(0, kZero, kUp));
    // Acceleration along y is a quarter turn away from the current up direction, so an applied
    // correction is large and easy to detect.
    return f.update(sample(10'000, {0.2, 0, 0}, {0, norm, 0}));
  };
  // With alpha 1 this filter never corrects, which makes its result the pure gyroscope step.
  ImuComplementaryFilter gyro(1.0);
  gyro.update(sample(0, kZero, kUp));
  const Quatd gyro_only = gyro.update(sample(10'000, {0.2, 0, 0}, {0, 9.81, 0}));
  // Below 1 and above 30 the acceleration is ignored completely, hence the exact equality. Both
  // bounds themselves still correct, as the next line shows.
  for (double n : {0.5, 35.0}) EXPECT_EQ(run(n), gyro_only) << n;
  for (double n : {1.0, 30.0, 9.81}) EXPECT_GT(std::abs(run(n)[0] - gyro_only[0]), 1e-6) << n;
}

// A sample with a non-finite rate or acceleration component changes nothing:
// the output is the orientation before it, and the samples after it give what
// they give without it (its timestamp is not taken as the reference either).
TEST(ImuComplementaryFilter, NonFiniteSampleIsSkipped) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::array<double, 3> w{0.3, -0.2, 0.5};
  const std::array<double, 3> a{0.4, 1.1, 9.7};
  struct Case {
    double value;
    bool gyro;   // the value replaces the z rate, else the y acceleration
    bool first;  // the bad sample is the first one, else mid-stream
  };
  // Three bad values, two sensors and two positions in the stream make twelve cases.
  std::vector<Case> cases;
  for (const double v : {kNan, kInf, -kInf}) {
    for (const bool gyro : {true, false}) {
      for (const bool first : {true, false}) cases.push_back({v, gyro, first});
    }
  }
  for (const Case& c : cases) {
    const std::string what =
        fmt::format("{} {} {}", c.value, c.gyro ? "gyro" : "accelerometer", c.first ? "first sample" : "mid-stream");
    std::array<double, 3> bad_w = w, bad_a = a;
    if (c.gyro) bad_w[2] = c.value;
    else bad_a[1] = c.value;
    // The reference filter never sees the bad sample, so it shows what the stream gives without
    // it.
    ImuComplementaryFilter f(0.98), reference(0.98);
    std::uint64_t t = 1'000'000;
    if (!c.first) {
      for (int i = 0; i < 3; ++i, t += 10'000) {
        f.update(sample(t, w, a));
        reference.update(sample(t, w, a));
      }
    }
    const Quatd before = f.orientation();
    // Mid-stream, the last good sample is at 1'020'000 and the bad one at 1'035'000. The next good
    // one, at 1'040'000, must integrate 20 ms; with the bad timestamp as reference it would be 5
    // ms and differ from the other filter.
    EXPECT_EQ(f.update(sample(t + 5'000, bad_w, bad_a)), before) << what;
    EXPECT_EQ(f.orientation(), before) << what;
    for (int i = 0; i < 3; ++i, t += 10'000) {
      const Quatd got = f.update(sample(t + 10'000, w, a));
      // If the bad sample was the first, this one has to initialise the filter from gravity, just
      // as it does for the reference.
      EXPECT_EQ(got, reference.update(sample(t + 10'000, w, a))) << what << ", sample " << i << " after";
      for (const double x : got) EXPECT_TRUE(std::isfinite(x)) << what;
    }
  }
}

TEST(ImuComplementaryFilter, NormaliseNearZeroGivesIdentity) {
  kivo::log::ScopedCapture capture(Level::Trace);
  // Dividing by a length of 1e-12 would make a full half turn about x out of rounding noise.
  EXPECT_EQ(normalise({1e-12, 0, 0, 0}), (Quatd{0, 0, 0, 1}));
  EXPECT_TRUE(capture->contains(Level::Warn, kImuFusionTarget,
                                "ImuComplementaryFilter: quaternion near zero, returning identity"));
  expect_quat(normalise({0, 3, 0, 4}), {0, 0.6, 0, 0.8}, 1e-15);
}

// A number as JSON text, with Python's spellings of NaN and the infinities.
std::string json_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Seventeen significant digits bring a double back exactly when it is read again.
  return fmt::format("{:.17g}", v);
}

// With KIVO_IMU_FILTER_REFERENCE_OUT set, writes random sample sequences and
// the filter's outputs for reference/imu_filter.py (some samples with a NaN or
// infinite component); skipped otherwise.
TEST(ImuComplementaryFilterReference, WritesCases) {
  const char* out = std::getenv("KIVO_IMU_FILTER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_IMU_FILTER_REFERENCE_OUT not set";
  // Fixed seeds give the same sequences on each run with the same standard library.
  std::mt19937_64 rng(106);
  std::uniform_real_distribution<double> rate(-4.0, 4.0), acc(-12.0, 12.0), unit(0.0, 1.0);
  std::uniform_int_distribution<int> step(0, 20'000);
  std::mt19937_64 bad_rng(7);
  std::uniform_real_distribution<double> bad_unit(0.0, 1.0);
  std::uniform_int_distribution<int> bad_pick(0, 5);
  const double kBad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
  std::string seqs;
  const double alphas[] = {0.98, 0.9, 0.5, 0.0, 1.0};
  int total = 0;
  // The inner loop advances total by 100, so this makes ten sequences and goes through the five
  // alphas twice.
  for (int k = 0; total < 1000; ++k) {
    const double alpha = alphas[k % 5];
    ImuComplementaryFilter f(alpha);
    std::uint64_t t = 1'000'000;
    std::string samples;
    for (int i = 0; i < 100; ++i, ++total) {
      // Draws from 0.06 up to 0.09 match no branch and repeat the timestamp. The subtraction is
      // capped at t because t is unsigned and would wrap below zero.
      const double u = unit(rng);
      if (u < 0.03) t += 6'000'000;                                    // gap above the limit
      else if (u < 0.06) t -= std::min<std::uint64_t>(t, 5'000);       // backwards
      else if (u >= 0.09) t += static_cast<std::uint64_t>(step(rng));  // 0 to 20 ms
      // A braced list is evaluated from left to right, so the draws go to x, y and z in a fixed
      // order.
      std::array<double, 3> a{acc(rng), acc(rng), acc(rng)};
      // Tripling can take the length past 30, up to about 62, and the next factor brings an
      // ordinary sample down to at most 0.42, below 1. Both sides of the gravity gate are thus
      // exercised.
      if (unit(rng) < 0.1) a = {a[0] * 3, a[1] * 3, a[2] * 3};            // impact
      if (unit(rng) < 0.05) a = {a[0] * 0.02, a[1] * 0.02, a[2] * 0.02};  // free fall
      std::array<double, 3> w{rate(rng), rate(rng), rate(rng)};
      // Now and then one component is NaN or infinite (its own generator, so
      // the other samples stay as they were).
      if (bad_unit(bad_rng) < 0.03) {
        // Picks 0 to 2 hit a rate and 3 to 5 an acceleration. The remainder selects both the
        // component and the value, so x gets NaN, y plus infinity and z minus infinity; pick 4
        // makes the y acceleration infinite.
        const int pick = bad_pick(bad_rng);
        (pick < 3 ? w : a)[pick % 3] = kBad[pick % 3];
      }
      // Runs after all the changes, so the recorded output belongs to exactly the input that is
      // written.
      const Quatd q = f.update(sample(t, w, a));
      samples += fmt::format("{}[{}", samples.empty() ? "" : ",", t);
      // A row has eleven numbers: time, three rates, three accelerations, then the quaternion.
      for (const double v : {w[0], w[1], w[2], a[0], a[1], a[2], q[0], q[1], q[2], q[3]}) {
        samples += ", " + json_number(v);
      }
      samples += "]";
    }
    seqs += fmt::format("{}{{\"alpha\": {:.17g}, \"samples\": [{}]}}", seqs.empty() ? "" : ",\n", alpha, samples);
  }
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(out) << fmt::format("[{}]\n", seqs);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
