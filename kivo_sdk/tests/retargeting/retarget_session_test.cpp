// The retargeting session: creation for every built-in model, steps and
// reset under the lock, and the retargeting errors as SDK errors.
#include "kivo_sdk/retargeting/retarget_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_sdk::retargeting {
namespace {

namespace re = kivo_retargeting;

// A right hand of the first generation at rest, slightly bent, as a tracker
// sees it (metres).
std::array<float, 63> open_hand(float bend) {
  // Holds 21 points of x, y, z. Point 0 stays at the origin, and finger f takes the four points
  // from 4 * f + 1, so the last index used is 3 * 20 + 2 = 62.
  std::array<float, 63> k{};
  const float bases[5][3] = {
      {0.02F, 0.03F, 0.01F}, {0.025F, 0.085F, 0}, {0, 0.09F, 0}, {-0.02F, 0.085F, 0}, {-0.038F, 0.075F, 0}};
  for (int f = 0; f < 5; ++f) {
    float y = bases[f][1], z = bases[f][2];
    float angle = 0;
    // Each point is stored before the position advances, so the first one sits exactly on its
    // base. The bend accumulates along the finger: with 0.3 the three stored segments point at
    // 0.3, 0.6 and 0.9 radians, each 0.03 long in the y-z plane.
    for (int b = 0; b < 4; ++b) {
      const int i = 3 * (4 * f + 1 + b);
      k[i] = bases[f][0] + (f == 0 ? 0.02F * float(b) : 0.0F);
      k[i + 1] = y;
      k[i + 2] = z;
      angle += bend;
      y += 0.03F * std::cos(angle);
      z -= 0.03F * std::sin(angle);
    }
  }
  return k;
}

TEST(RetargetSession, ErrorConversion) {
  struct Case {
    re::RetargetError error;
    const char* variant;
    const char* text;
  };
  // Taken from the standard library because the wording of the message depends on the platform.
  // The two Io cases below share a path and differ only in this text, which decides between
  // PathNotFound and Internal.
  const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const std::vector<Case> cases{
      {re::RetargetError::Config{"x"}, "InvalidConfig", "Invalid configuration: retargeting: config error: x"},
      {re::RetargetError::Yaml{"y"}, "InvalidConfig", "Invalid configuration: retargeting: yaml parse error: y"},
      {re::RetargetError::Urdf{"u"}, "InvalidConfig", "Invalid configuration: retargeting: urdf error: u"},
      {re::RetargetError::LinkNotFound{"l"}, "InvalidConfig",
       "Invalid configuration: retargeting: link not found: 'l'"},
      {re::RetargetError::InvalidKeypoints{"all zeros"}, "AlgorithmError",
       "Algorithm error: retargeting: invalid keypoints: all zeros"},
      {re::RetargetError::Io{"/a/b.yaml", enoent}, "PathNotFound", "Path not found: /a/b.yaml"},
      {re::RetargetError::Io{"/a/b.yaml", "Permission denied"}, "Internal",
       "Internal error: retargeting: io error reading /a/b.yaml: Permission denied"},
  };
  for (const Case& c : cases) {
    const SdkError e = retarget_error_to_sdk(c.error);
    EXPECT_EQ(e.name(), c.variant);
    EXPECT_EQ(e.to_string(), c.text);
  }
}

TEST(RetargetSession, EveryBuiltInModelSteps) {
  for (std::uint32_t model : {0U, 1U}) {
    for (std::uint32_t side : {0U, 1U}) {
      auto session = RetargetSession::create(model, side);
      // Stops the test before the dereference below, and prints why creation failed.
      ASSERT_TRUE(session) << session.error().to_string();
      auto q = (*session)->step(open_hand(0.3F));
      ASSERT_TRUE(q) << q.error().to_string();
      for (float v : *q) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(RetargetSession, RefusedFrameAndReset) {
  auto made = RetargetSession::create(0, 1);
  ASSERT_TRUE(made);
  // The reference stays valid because made keeps its shared pointer until the test ends.
  RetargetSession& session = **made;
  std::array<float, 63> bad = open_hand(0.2F);
  // Index 10 is the y coordinate of point 3 (3 * 3 + 1); one bad number is enough to refuse the
  // whole frame.
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  auto refused = session.step(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name(), "AlgorithmError");
  EXPECT_EQ(refused.error().to_string(), "Algorithm error: retargeting: invalid keypoints: contains NaN or Inf");

  session.reset();  // on a fresh session: nothing to see
  auto first = session.step(open_hand(0.2F));
  auto second = session.step(open_hand(0.5F));
  ASSERT_TRUE(first && second);
  // The two bends must give different outputs, or the comparison after the reset would prove
  // little.
  EXPECT_NE(*first, *second);
  session.reset();
  auto again = session.step(open_hand(0.2F));
  ASSERT_TRUE(again);
  // Compared exactly, without a tolerance: after a reset the same frame must give the same floats
  // as the first step, with no trace of the 0.5 frame.
  EXPECT_EQ(*again, *first);
}

// Two threads on one session, the same frame each time: every step sees the
// state of the one before, so together they give exactly the outputs of one
// thread making all the steps.
TEST(RetargetSession, StepsFromTwoThreadsAreSerialised) {
  constexpr int kSteps = 40;
  const std::array<float, 63> frame = open_hand(0.3F);
  auto serial = RetargetSession::create(1, 1);
  auto made = RetargetSession::create(1, 1);
  ASSERT_TRUE(serial && made);
  std::vector<std::array<float, 20>> expected;
  // The reference run makes all 80 steps on a session of its own with the same model and side,
  // since outputs depend on the steps before them.
  for (int i = 0; i < 2 * kSteps; ++i) expected.push_back((*serial)->step(frame).value());

  std::shared_ptr<RetargetSession> session = *made;
  std::vector<std::array<float, 20>> results[2];
  // Each thread appends only to its own vector, so the session is the only object both modify. A
  // failed step is not reported here, but it leaves fewer than 80 results and the final comparison
  // fails.
  auto run = [&](int t) {
    for (int i = 0; i < kSteps; ++i) {
      auto q = session->step(frame);
      if (q) results[t].push_back(*q);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::vector<std::array<float, 20>> all = results[0];
  all.insert(all.end(), results[1].begin(), results[1].end());
  // Which thread made which step is unknown, so both lists are sorted and compared as multisets. A
  // step that started from stale state would repeat or alter an output and show up as a
  // difference.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace kivo_sdk::retargeting
