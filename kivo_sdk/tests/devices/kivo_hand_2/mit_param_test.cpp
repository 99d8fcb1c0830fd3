/*
 * Checks which kp and kd pairs MitParam::validate accepts and which of its two error texts it
 * gives for the rest, finiteness being judged before sign.
 */
#include "kivo_sdk/devices/kivo_hand_2/mit_param.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kivo_sdk::devices::kivo_hand_2 {
namespace {

TEST(MitParamValidate, FiniteFirstThenNonNegative) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::string finite = "invalid parameter: MitParam fields must be finite (no NaN/Infinity)";
  const std::string negative = "invalid parameter: MitParam fields (kp, kd) must be non-negative";
  struct Case {
    float kp, kd;
    std::string error;  // empty: accepted
  };
  // Negative zero passes, as -0.0 compares equal to zero. A pair such as -1 and NaN breaks both
  // rules and must get the finite text, and so must minus infinity.
  const Case cases[] = {
      {10.0f, 0.5f, ""},       {0.0f, 0.0f, ""},        {-0.0f, 0.0f, ""},     {kNan, 0.5f, finite},
      {1.0f, kInf, finite},    {-kInf, 1.0f, finite},   {-1.0f, kNan, finite},  // finiteness is checked first
      {-0.1f, 0.5f, negative}, {1.0f, -2.0f, negative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kp << ", " << c.kd);
    const auto r = MitParam::validate(c.kp, c.kd);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    // Fatal, so that error() below is read only from a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<Hand2Error::InvalidParameter>());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2
