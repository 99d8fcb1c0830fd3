// The parameter rules of "calibrate_imu_mount", in the order they are read.
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

using device::ExecuteContext;

// Checks the finger list parser, the step timeout check and read_options, mostly by comparing
// whole error strings. The contexts have a null device, so the hand side comes only from the
// reader passed in: side() for a fixed answer, or a failing lambda. error_text() flattens a result
// to one string, which lets one table hold accepted and rejected cases. The order of the rules
// shows where a case breaks two of them, because only the first broken rule is reported.
const char kUnknownIndex[] =
    "unknown finger 'Index' (expected one of [\"thumb\", \"index\", \"middle\", \"ring\", \"pinky\"])";

// Success becomes "ok". The format pads the code to six characters with its 0x prefix, as in
// "0x4305 rho must be in [0, 1]".
std::string error_text(const kivo::Result<ImuMountOptions, SdkError>& r) {
  if (r) return "ok";
  const auto* e = r.error().get_if<SdkError::ExecuteError>();
  if (!e) return "not an execute error: " + r.error().to_string();
  return fmt::format("{:#06x} {}", e->code, e->message);
}

// The lambda keeps its own copy of the string, so the reader stays valid after this function
// returns and can be called repeatedly.
HandSideReader side(std::string value) {
  return [value]() -> kivo::Result<std::string, SdkError> { return value; };
}

TEST(ImuMountOptions, FingerListsAndPlan) {
  struct Case {
    const char* text;
    std::vector<std::size_t> fingers;
  };
  // In the first row the blanks are trimmed, the empty item is skipped and the second "index" is
  // dropped, which leaves {1, 0} in order of first appearance.
  const Case cases[] = {
      {"index , ,thumb,index", {1, 0}},
      {"", {}},
      {" , ", {}},
      {"pinky,ring,middle,index,thumb", {4, 3, 2, 1, 0}},
      {"\tthumb\n", {0}},
  };
  for (const auto& c : cases) {
    auto r = parse_fingers(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.fingers) << c.text;
  }
  // Names match by exact case, so "Index" fails although "index" is valid.
  EXPECT_EQ(parse_fingers("Index").error(), kUnknownIndex);
  // One unknown name rejects the whole list, even after a valid one.
  EXPECT_EQ(parse_fingers("thumb,palm").error(),
            "unknown finger 'palm' (expected one of [\"thumb\", \"index\", \"middle\", \"ring\", \"pinky\"])");

  ImuMountOptions o;
  o.fingers = {1, 0};
  o.palm = true;
  // The plan keeps the order of the fingers as given, without sorting, and puts the palm last.
  EXPECT_EQ(o.plan(), (std::vector<Target>{Target::Index, Target::Thumb, Target::Palm}));
  EXPECT_EQ(imu_topic(Target::Thumb), "imu_raw/thumb");
  EXPECT_EQ(imu_topic(Target::Palm), "imu_raw/palm");
  EXPECT_EQ(rest_target(Target::Pinky), 3.0);
  EXPECT_EQ(rest_target(Target::Palm), 2.0);
}

TEST(ImuMountOptions, StepTimeoutRule) {
  EXPECT_EQ(check_step_timeout(3600.0).value(), 3600.0);
  EXPECT_EQ(check_step_timeout(0.001).value(), 0.001);
  // NaN compares false with everything, so a check that only looked for values at or below 0 or
  // above 3600 would let it through.
  for (const double bad : {0.0, -1.0, 3600.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(check_step_timeout(bad).error(), "step_timeout_s must be in (0, 3600]") << bad;
  }
}

TEST(ImuMountOptions, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<ExecuteContext(ExecuteContext)> params;
    std::string hand_side;
    std::string expected;
  };
  auto text = [](const char* name, const char* v) {
    // The copied captures are pointers, which stay valid because the table passes string literals.
    return [=](ExecuteContext c) {
      c.params.insert_or_assign(name, params::ParamValue::from_string(v));
      return c;
    };
  };
  auto num = [](const char* name, double v) {
    return [=](ExecuteContext c) { return std::move(c).with_param(name, v); };
  };
  const Case cases[] = {
      {"unknown finger", text("fingers", "Index"), "right", std::string("0x4305 ") + kUnknownIndex},
      {"rho 1.5", num("rho", 1.5), "right", "0x4305 rho must be in [0, 1]"},
      {"rho NaN", num("rho", std::nan("")), "right", "0x4305 rho must be in [0, 1]"},
      {"rho 0", num("rho", 0.0), "right", "ok"},
      {"rho 1", num("rho", 1.0), "right", "ok"},
      {"grav 0.5", num("grav_up_sign", 0.5), "right", "0x4305 grav_up_sign must be +1 or -1"},
      // The sign is checked before the glove is asked.
      {"grav 0.5 before hand side", num("grav_up_sign", 0.5), "Left", "0x4305 grav_up_sign must be +1 or -1"},
      {"hand side Left", num("rho", 0.5), "Left",
       "0x4309 unexpected hand_side value \"Left\" (expected \"left\" or \"right\")"},
      {"timeout 0", num("step_timeout_s", 0.0), "left", "0x4305 step_timeout_s must be in (0, 3600]"},
      {"timeout -1", num("step_timeout_s", -1.0), "left", "0x4305 step_timeout_s must be in (0, 3600]"},
      {"timeout 3600.5", num("step_timeout_s", 3600.5), "left", "0x4305 step_timeout_s must be in (0, 3600]"},
      {"timeout inf", num("step_timeout_s", std::numeric_limits<double>::infinity()), "left",
       "0x4305 step_timeout_s must be in (0, 3600]"},
      {"timeout 3600", num("step_timeout_s", 3600.0), "left", "ok"},
      {"hand side before timeout", num("step_timeout_s", 0.0), "LEFT",
       "0x4309 unexpected hand_side value \"LEFT\" (expected \"left\" or \"right\")"},
      {"nothing to calibrate",
       [](ExecuteContext c) {
         // An empty string counts as given and selects no fingers. The palm must be switched off
         // too, or the plan would still hold one target.
         c.params.insert_or_assign("fingers", params::ParamValue::from_string(""));
         return std::move(c).with_param("palm", false);
       },
       "right", "0x4305 nothing to calibrate: fingers empty and palm=false"},
  };
  for (const auto& c : cases) {
    auto ctx = c.params(ExecuteContext::create(nullptr, "calibrate_imu_mount"));
    EXPECT_EQ(error_text(read_options(ctx, side(c.hand_side))), c.expected) << c.what;
  }
}

TEST(ImuMountOptions, DefaultsAndGravityRule) {
  auto base = ExecuteContext::create(nullptr, "calibrate_imu_mount");
  // Values of another type count as not given.
  base.params.insert_or_assign("fingers", params::ParamValue::from_u32(3));
  // The text "no" does not switch the palm off; the default of true stays.
  base.params.insert_or_assign("palm", params::ParamValue::from_string("no"));
  base.params.insert_or_assign("grav_up_sign", params::ParamValue::from_string("+1"));
  auto right = read_options(base, side("right"));
  ASSERT_TRUE(right) << error_text(right);
  EXPECT_EQ(right->fingers, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(right->palm);
  EXPECT_EQ(right->rho, 0.4);
  EXPECT_EQ(right->step_timeout_s, 120.0);
  EXPECT_TRUE(right->right_hand);
  // The text "+1" set above would give +1 if it were read, so -1 shows that the right hand's rule
  // decided.
  EXPECT_EQ(right->grav_up_sign, -1.0);
  EXPECT_EQ(right->grav_rule, "right: -1");

  auto left = read_options(ExecuteContext::create(nullptr, "x"), side("left"));
  EXPECT_EQ(left->grav_up_sign, 1.0);
  EXPECT_EQ(left->grav_rule, "left: +1");

  auto overridden =
      read_options(ExecuteContext::create(nullptr, "x").with_param("grav_up_sign", std::uint32_t{1}), side("left"));
  EXPECT_EQ(overridden->grav_up_sign, 1.0);
  // The left hand's rule gives +1, so -1 here can only come from the parameter.
  auto minus = read_options(ExecuteContext::create(nullptr, "x").with_param("grav_up_sign", -1.0), side("left"));
  EXPECT_EQ(minus->grav_up_sign, -1.0);
  EXPECT_EQ(minus->grav_rule, "override");

  const HandSideReader failing = []() -> kivo::Result<std::string, SdkError> {
    return kivo::err(SdkError::PathNotFound{"hand_side"});
  };
  auto r = read_options(ExecuteContext::create(nullptr, "x"), failing);
  ASSERT_FALSE(r);
  // A failed read has the same code as an unexpected value, with the reader's own error text
  // appended.
  EXPECT_EQ(error_text(r), "0x4309 failed to GET hand_side from the glove: " +
                               SdkError(SdkError::PathNotFound{"hand_side"}).to_string());
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate_imu_mount
