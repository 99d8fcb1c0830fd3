// tf: the waist-to-wrist transform of a palm sample, its parameters and
// their defaults, and the handler on a parameter store.
#include "kivo_sdk/devices/kivo_glove/handlers/tf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <Eigen/Geometry>

#include "algorithms/script_numbers.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_testing/script_cases.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf {
namespace {

namespace rt = kivo::rt;
using kivo_client::stream::SharedBytes;
using kivo_core::schemas::FrameTransforms;
using kivo_core::schemas::ImuData;

// Takes the quaternion as x, y, z, w, so {0, 0, 0, 1} is the identity. The values go in unscaled,
// which lets the script samples below pass quaternions that are not of unit length. Fields not set
// here stay zero.
ImuData palm(std::array<double, 4> q, std::uint64_t t_us = 123) {
  ImuData s{};
  s.header.timestamp_us = t_us;
  s.orientation = {q[0], q[1], q[2], q[3]};
  return s;
}

// Compares component by component, so the sign of the quaternion counts: q and -q are the same
// rotation but would not both pass. Use it where the expected sign is known; the turned-palm test
// compares by dot product instead.
void expect_rotation(const kivo_core::schemas::Quaternion<float>& got, std::array<float, 4> want) {
  EXPECT_NEAR(got.x, want[0], 1e-6f);
  EXPECT_NEAR(got.y, want[1], 1e-6f);
  EXPECT_NEAR(got.z, want[2], 1e-6f);
  EXPECT_NEAR(got.w, want[3], 1e-6f);
}

TEST(TfHandler, IdentityPalmWithTheDefaultOffsets) {
  struct Case {
    Handedness side;
    const char* wrist;
    std::array<float, 4> rotation;
    std::array<float, 3> translation;
  };
  // With an identity palm the result is the default offset, 90° about z for the right hand and
  // -90° for the left, followed by the side's quarter turn about x. For the right, z(90°) *
  // x(-90°) gives (-0.5, -0.5, 0.5, 0.5); the opposite order would give y = +0.5, so the y
  // component pins the order of the product.
  const Case cases[] = {
      {Handedness::Right, "r_wrist", {-0.5f, -0.5f, 0.5f, 0.5f}, {0.1f, -0.15f, 0.05f}},
      {Handedness::Left, "l_wrist", {0.5f, -0.5f, -0.5f, 0.5f}, {0.1f, 0.15f, 0.05f}},
  };
  for (const auto& c : cases) {
    const FrameTransforms m = waist_to_wrist(palm({0, 0, 0, 1}), c.side, c.wrist, std::nullopt, std::nullopt);
    ASSERT_EQ(m.transforms.size(), 1u);
    const auto& t = m.transforms[0];
    EXPECT_EQ(t.timestamp_us, 123u);
    EXPECT_EQ(t.parent_frame_id, "waist");
    EXPECT_EQ(t.child_frame_id, c.wrist);
    // Exact equality is intended: the default offset must come through without rounding. Its y
    // changes sign between the hands, while x and z are shared.
    EXPECT_EQ(t.translation, c.translation);
    expect_rotation(t.rotation, c.rotation);
  }
}

// A palm turned about all three axes, without the mounting offsets: the
// right hand keeps the palm's roll, pitch and yaw, the left hand negates
// roll and pitch; then each turns about x by its side's quarter turn.
TEST(TfHandler, TurnedPalmKeepsOrNegatesItsAnglesBySide) {
  // Three different non-zero angles, so that a swapped axis or a wrong sign changes the result.
  const double roll = 0.3, pitch = -0.5, yaw = 0.8;
  // Builds z * y * x: roll acts first, then pitch, then yaw, about fixed axes. Another order gives
  // another rotation as soon as two of the angles are non-zero.
  const auto rpy = [](double r, double p, double y) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) *
                              Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                              Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()));
  };
  const Eigen::Quaterniond q_palm = rpy(roll, pitch, yaw);
  const double quarter = std::numbers::pi / 2;
  struct Case {
    Handedness side;
    Eigen::Quaterniond want;
  };
  // The quarter turn is multiplied on the right, so it turns about the hand's own x axis after the
  // palm's rotation rather than about the waist's.
  const Case cases[] = {
      {Handedness::Right, rpy(roll, pitch, yaw) * rpy(-quarter, 0, 0)},
      {Handedness::Left, rpy(-roll, -pitch, yaw) * rpy(quarter, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side == Handedness::Right ? "right" : "left");
    // The zero offset has to be passed explicitly: std::nullopt would bring in the default 90° or
    // -90° about z and the expected products would no longer match. The translation does not
    // matter here and keeps its default.
    const FrameTransforms m = waist_to_wrist(palm({q_palm.x(), q_palm.y(), q_palm.z(), q_palm.w()}), c.side, "wrist",
                                             std::nullopt, std::array<float, 3>{0, 0, 0});
    ASSERT_EQ(m.transforms.size(), 1u);
    const auto& r = m.transforms[0].rotation;
    // Eigen's constructor takes w first, unlike the x, y, z, w order used by palm().
    const Eigen::Quaterniond got(r.w, r.x, r.y, r.z);
    // The absolute dot product accepts both q and -q. The bound 1 - 1e-6 allows a rotation error
    // of about 2 * acos(1 - 1e-6), or 0.0028 rad.
    EXPECT_GT(std::abs(got.dot(c.want)), 1 - 1e-6)
        << got.coeffs().transpose() << " want " << c.want.coeffs().transpose();
  }
}

// euler_of takes x, y, z, w and returns the pitch at index 1. An arcsine of 1.2 would be NaN, so a
// sine beyond ±1 has to end at exactly ±π/2.
TEST(TfHandler, PitchSaturatesAtHalfPi) {
  // s = 2(w·y − x·z) = 1.2 from a quaternion that is not unit length.
  EXPECT_EQ(euler_of({0, 0.6f, 0, 1})[1], std::numbers::pi_v<float> / 2);
  // Here s = 2(1 · -0.6 - 0) = -1.2, which saturates at the lower end.
  EXPECT_EQ(euler_of({0, -0.6f, 0, 1})[1], -std::numbers::pi_v<float> / 2);
  // Inside the range the arcsine applies: 2 · sin(0.2) · cos(0.2) = sin(0.4), hence a pitch of
  // 0.4.
  EXPECT_NEAR(euler_of({0, std::sin(0.2f), 0, std::cos(0.2f)})[1], 0.4f, 1e-6f);
}

// An unset key, a wrong count and an element that is not a number all give std::nullopt, which
// callers take as a request for the default.
TEST(TfHandler, ParametersNeedExactlyThreeNumbers) {
  auto store = params::SdkParamStore::unbound("GLOVE-TF-1", 1);
  // An ASSERT inside a lambda leaves just the lambda, so after a failed set the test still runs
  // the checks that follow.
  auto set = [&](std::string_view key, toml::array a) { ASSERT_TRUE(store->set(key, a).ok()); };
  EXPECT_EQ(three_numbers(*store, kPositionKey), std::nullopt);
  set(kPositionKey, toml::array{0.2, 0.3});
  EXPECT_EQ(three_numbers(*store, kPositionKey), std::nullopt);
  set(kPositionKey, toml::array{0.2, "x", 0.3});
  EXPECT_EQ(three_numbers(*store, kPositionKey), std::nullopt);
  set(kPositionKey, toml::array{1, 0.5, -2});
  // Integers and floating-point numbers may be mixed in one array; all three come back as float.
  EXPECT_EQ(three_numbers(*store, kPositionKey), (std::array<float, 3>{1, 0.5f, -2}));
}

// create() is called once and the parameters change afterwards, so the second output can show the
// new values only if the running task reads the store again for the next sample.
TEST(TfHandler, TaskReadsTheParametersOnEverySample) {
  auto store = params::SdkParamStore::unbound("GLOVE-TF-2", 1);
  ASSERT_TRUE(store->set(kPositionKey, toml::array{0.2, 0.3}).ok());  // two numbers: the default
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  auto runtime = rt::Runtime::multi_thread({.thread_name = "tf-test", .worker_threads = 2}).value();
  // The side arrives as a postcard-encoded string, the form in which the handler gets its
  // dependency values.
  resource_table::DependencyValues values{{"hand_side", kivo_core::codec::encode_postcard(std::string("right"))}};
  auto out = create(std::move(in_rx), store, values, runtime.handle());
  ASSERT_TRUE(out.ok());
  auto rx = std::move(out).value();
  // Polls the output until a message can be received and decoded. The result stays empty if none
  // came, so callers assert on it before reading.
  auto next = [&] {
    std::optional<FrameTransforms> m;
    kivo_testing::wait_until([&] {
      auto got = rx.try_recv();
      if (!got.ok()) return false;
      m = kivo_core::codec::decode_postcard<FrameTransforms>(*got.value()).value();
      return true;
    });
    return m;
  };
  auto send = [&] {
    ASSERT_TRUE(in_tx
                    .send(std::make_shared<const std::vector<std::uint8_t>>(
                        kivo_core::codec::encode_postcard(palm({0, 0, 0, 1}))))
                    .ok());
  };
  send();
  // The first output is awaited before the store changes. Without that wait the task might handle
  // the first sample after the new values are set, and the check on the default translation would
  // depend on timing.
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transforms.at(0).child_frame_id, "r_wrist");
  EXPECT_EQ(first->transforms.at(0).translation, (std::array<float, 3>{0.1f, -0.15f, 0.05f}));

  ASSERT_TRUE(store->set(kPositionKey, toml::array{1.0, 2.0, 3.0}).ok());
  ASSERT_TRUE(store->set(kRpyKey, toml::array{0.0, 0.0, 0.0}).ok());
  send();
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->transforms.at(0).translation, (std::array<float, 3>{1, 2, 3}));
  expect_rotation(second->transforms.at(0).rotation, {-0.70710677f, 0, 0, 0.70710677f});  // q_side alone
}

// With KIVO_TF_REFERENCE_OUT set, writes random palm orientations, sides and
// offsets with the transform's rotation for reference/tf_scipy.py; skipped
// otherwise.
TEST(TfReference, WritesCases) {
  const char* out = std::getenv("KIVO_TF_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_TF_REFERENCE_OUT not set";
  // A fixed seed repeats the same cases from run to run with the same standard library.
  std::mt19937 rng(109);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<float> deg(-180.0f, 180.0f);
  std::string cases;
  for (int i = 0; i < 400; ++i) {
    // Four normal draws scaled to unit length are spread evenly over all rotations, which drawing
    // three angles uniformly would not achieve.
    std::array<double, 4> q{g(rng), g(rng), g(rng), g(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) c /= n;
    const Handedness side = i % 2 ? Handedness::Right : Handedness::Left;
    // Together with the side this cycles through four kinds of case: i = 0 left and 1 right with
    // the default offset, then 2 left and 3 right with a random one, 100 of each in 400.
    const std::optional<std::array<float, 3>> rpy =
        i % 4 < 2 ? std::nullopt : std::optional(std::array<float, 3>{deg(rng), deg(rng), deg(rng)});
    const auto r = waist_to_wrist(palm(q), side, "w", std::nullopt, rpy).transforms.at(0).rotation;
    // Records the offset in degrees that applies in the default cases too, so the script needs no
    // defaults of its own. These values have to follow the transform's defaults if those change.
    const std::array<float, 3> used =
        rpy.value_or(side == Handedness::Right ? std::array<float, 3>{0, 0, 90} : std::array<float, 3>{0, 0, -90});
    // 17 significant digits restore a double exactly and 9 a float, so the script works on the
    // same numbers as the transform. The separator comes before a case, and is left out for the
    // first.
    cases += fmt::format(
        "{}{{\"q\": [{:.17g}, {:.17g}, {:.17g}, {:.17g}], \"right\": {}, \"rpy_deg\": [{:.9g}, "
        "{:.9g}, {:.9g}], \"rotation\": [{:.9g}, {:.9g}, {:.9g}, {:.9g}]}}",
        cases.empty() ? "" : ",\n", q[0], q[1], q[2], q[3], side == Handedness::Right, used[0], used[1], used[2], r.x,
        r.y, r.z, r.w);
  }
  std::ofstream(out) << "[" << cases << "]\n";
}

// The program side of reference/tf_scipy.py on palm samples the script makes
// itself: with KIVO_TF_REFERENCE_IN naming them (per case the orientation as
// x, y, z, w, not necessarily of unit length nor finite, the side and an
// optional offset in degrees) and KIVO_TF_REFERENCE_OUT a file to write,
// writes the transform's rotation (x, y, z, w) of each.
TEST(TfReference, TransformsScriptSamples) {
  const auto script = kivo_testing::script_cases("KIVO_TF_REFERENCE_IN", "KIVO_TF_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by tf_scipy.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : *script) {
    const nlohmann::json& q = c.at("q");
    std::optional<std::array<float, 3>> rpy;
    // A null offset selects the side's default, but the key itself must be present because at()
    // throws when it is missing.
    if (!c.at("rpy_deg").is_null()) {
      rpy = std::array<float, 3>{c["rpy_deg"][0].get<float>(), c["rpy_deg"][1].get<float>(),
                                 c["rpy_deg"][2].get<float>()};
    }
    const Handedness side = c.at("right").get<bool>() ? Handedness::Right : Handedness::Left;
    // The orientation is passed on without normalising, so the transform itself has to deal with
    // odd lengths and non-finite values. JSON numbers cannot express NaN or infinity, hence the
    // helpers for reading and writing them.
    const auto r =
        waist_to_wrist(
            palm({kivo_sdk::testing::script_number<double>(q[0]), kivo_sdk::testing::script_number<double>(q[1]),
                  kivo_sdk::testing::script_number<double>(q[2]), kivo_sdk::testing::script_number<double>(q[3])}),
            side, "w", std::nullopt, rpy)
            .transforms.at(0)
            .rotation;
    nlohmann::json out = nlohmann::json::array();
    for (const float v : {r.x, r.y, r.z, r.w}) out.push_back(kivo_sdk::testing::script_json(v));
    // Results are appended in input order, so a result matches its sample by position.
    results.push_back(out);
  }
  kivo_testing::write_script_results("KIVO_TF_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf
