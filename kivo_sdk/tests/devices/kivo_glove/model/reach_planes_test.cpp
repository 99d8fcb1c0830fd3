/*
 * Checks how the glove's reach planes are loaded from a hand URDF, both when the model chosen in
 * the parameters is unusable and when no user is bound to the store. The failure test breaks the
 * built-in right-hand URDF with one text edit per case, saves it, points the store at it and
 * expects no planes and a closing warning. The fallback test expects planes equal to those
 * computed straight from the built-in left-hand URDF. Both read the log through a scoped capture,
 * which has to be open before the load runs.
 */
#include "kivo_sdk/devices/kivo_glove/model/reach_planes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::devices::kivo_glove::model {
namespace {

using kivo::log::Level;
using namespace kivo_sdk::testing;

// Replaces the first match only. A pattern that no longer occurs in the built-in URDF fails the
// test here, and the text comes back unchanged, because replacing at npos would throw
// std::out_of_range.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string warning(std::string_view error) {
  return fmt::format(
      "The selected hand URDF cannot be used for EMF pose correction: {}. Verify the selected URDF or recalibrate; "
      "standard position handling remains active.",
      error);
}

TEST(GloveReachPlanes, UnusableCustomModelsDisableOnlyThePlanes) {
  const std::string right(builtin_hand_urdf(Handedness::Right));
  struct Case {
    const char* what;
    std::string urdf;
    std::string error;
  };
  // The edits keep the XML well formed, except in the last case, whose robot tag is never closed;
  // its empty error selects the prefix check below.
  const std::vector<Case> cases = {
      {"abduction fixed",
       edited(right, "<joint name=\"index_finger_mcp_abd\" type=\"revolute\">",
              "<joint name=\"index_finger_mcp_abd\" type=\"fixed\">"),
       "required movable joint 'index_finger_mcp_abd' must be revolute or continuous, got Fixed"},
      {"thumb_ip under thumb_proximal",
       edited(right, "<joint name=\"thumb_ip\" type=\"revolute\">\n    <parent link=\"thumb_middle\" />",
              "<joint name=\"thumb_ip\" type=\"revolute\">\n    <parent link=\"thumb_proximal\" />"),
       "required joint 'thumb_ip' is not connected to preceding child 'thumb_middle': got parent 'thumb_proximal'"},
      {"duplicate joint", edited(right, "<joint name=\"ring_finger_dip\"", "<joint name=\"ring_finger_pip\""),
       "URDF contains duplicate joint name 'ring_finger_pip'"},
      {"no transmitter joint", edited(right, "<joint name=\"emf_tx_base_fixed\"", "<joint name=\"emf_tx_mount\""),
       "URDF is missing required joint 'emf_tx_base_fixed'"},
      {"not XML", "<robot name=\"right_hand\">", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    write_text(home.path() / "models/custom.urdf", c.urdf);
    auto store = params::SdkParamStore::empty("GL-RP-1", params::kGloveDeviceClass, "u_1");
    ASSERT_TRUE(store
                    ->set("calibration.hand_model_path",
                          toml::value<std::string>((home.path() / "models/custom.urdf").string()))
                    .ok());
    kivo::log::ScopedCapture capture(Level::Trace);
    EXPECT_FALSE(load_reach_planes(*store, Handedness::Right));
    const auto lines = capture.sink().lines();
    // Calling back() on an empty list is undefined, so this check must stop the test. Only the
    // last line is compared, which lets the load log others before it.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, Level::Warn);
    EXPECT_EQ(lines.back().target, model::kEmfPosesTarget);
    if (c.error.empty()) {
      // The parser's own wording follows this prefix and is left open; rfind from position 0
      // matches only at the very start of the message.
      const std::string prefix =
          "The selected hand URDF cannot be used for EMF pose correction: failed to parse hand URDF: ";
      EXPECT_EQ(lines.back().message.rfind(prefix, 0), 0u);
    } else {
      EXPECT_EQ(lines.back().message, warning(c.error));
    }
  }
}

TEST(GloveReachPlanes, WithoutAUserTheBuiltInModelGivesPlanes) {
  auto store = params::SdkParamStore::unbound("GL-RP-2", params::kGloveDeviceClass);
  kivo::log::ScopedCapture capture(Level::Trace);
  const auto planes = load_reach_planes(*store, Handedness::Left);
  ASSERT_TRUE(planes);
  EXPECT_EQ(
      (*planes)[0].d,
      algorithms::reachability_planes_from_urdf(builtin_hand_urdf(Handedness::Left), Handedness::Left).value()[0].d);
  EXPECT_TRUE(capture->contains(Level::Warn, model::kSharedTarget,
                                "offline hand_model: SN=GL-RP-2 using built-in default URDF for Left"));
  // Using the built-in model without a user is no failure, so the planes' own target logs no
  // warning.
  EXPECT_EQ(capture->count_containing(Level::Warn, model::kEmfPosesTarget, ""), 0u);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::model
