// The class tables of virtual resources, their lookups, the recursive
// availability check and the topic and resource filters.
#include "kivo_sdk/hub/virtual_resources.hpp"

#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"

namespace kivo_sdk::hub {
namespace {

// The tables are the device kinds' own.
using devices::find_virtual_resource_spec;
using devices::is_global_topic;
using devices::is_param_virtual_resource;
using devices::is_virtual_resource_name;
using devices::virtual_resource_specs;

using kivo::log::Level;

// The three real paths that "emf_poses" depends on, as the log text further down lists them.
// Whatever is available with this set needs no IMU input.
const resource_table::PathSet kEmfOnly = {"emf_raw_data", "emf_calib_data", "hand_side"};

// The set holds the paths being resolved at the moment, which is how a cycle is recognised. It
// must be empty again after success and failure alike, so each call through this helper checks
// that as well.
bool available(std::string_view path, const resource_table::PathSet& real, resource_table::VirtualTable table) {
  std::set<std::string, std::less<>> resolution;
  const bool r = virtual_resource_available(path, real, table, resolution);
  EXPECT_TRUE(resolution.empty()) << "the resolution path is unwound";
  return r;
}

TEST(VirtualResources, ClassTables) {
  EXPECT_TRUE(virtual_resource_specs(device_class::kDefault).empty());
  EXPECT_TRUE(virtual_resource_specs(device_class::kHandGen1).empty());
  // A class number without a table gives an empty one and not an error.
  EXPECT_TRUE(virtual_resource_specs(77).empty());
  const auto glove = virtual_resource_specs(device_class::kGlove);
  // Stops the test before the fixed indexes below could run past the end. Those indexes pin the
  // order of the table, so inserting an entry further up moves them and they have to be adjusted.
  ASSERT_EQ(glove.size(), 46u);
  EXPECT_EQ(glove.front().path, "visualization.waist_to_wrist_offset.position");
  EXPECT_EQ(glove.back().path, "tf");
  EXPECT_EQ(glove[22].path, "tf_static");
  EXPECT_EQ(glove[35].path, "kf_imu/palm");
  const auto example = virtual_resource_specs(device_class::kExample);
  ASSERT_EQ(example.size(), 1u);
  EXPECT_EQ(example[0].path, "example");
  EXPECT_EQ(example[0].schema_id, 0x9001);
  EXPECT_EQ(example[0].dependencies, std::vector<std::string>{"test_sub"});
  const auto hand = virtual_resource_specs(device_class::kHandGen2);
  // Two topics and one info entry for each of five fingers; the last one, at index 6, is then
  // looked at as an example of an entry that can be read but not subscribed.
  ASSERT_EQ(hand.size(), 7u);
  EXPECT_EQ(hand[6].path, "fingertip/pinky/info");
  EXPECT_FALSE(hand[6].is_subscribable());
  EXPECT_TRUE(hand[6].supports(resource_table::ResourceAccess::Get));
  // No built-in entry grants publish or execute.
  for (auto cls : {device_class::kGlove, device_class::kExample, device_class::kHandGen2}) {
    for (const auto& e : virtual_resource_specs(cls)) {
      EXPECT_FALSE(e.supports(resource_table::ResourceAccess::Publish) ||
                   e.supports(resource_table::ResourceAccess::Execute))
          << e.path;
    }
  }
}

TEST(VirtualResources, AvailabilityOfAGloveWithEmfInputsOnly) {
  const auto glove = virtual_resource_specs(device_class::kGlove);
  // Some of these aren't fed by real paths alone, so the check has to follow dependencies through
  // other table entries down to the three inputs.
  for (const char* p : {"emf_poses", "hand_joint_angles", "hand_skeleton", "tip_poses", "tf_static"}) {
    EXPECT_TRUE(available(p, kEmfOnly, glove)) << p;
  }
  EXPECT_FALSE(available("tf", kEmfOnly, glove));                    // imu_data/palm needs imu_raw/palm
  EXPECT_FALSE(available("emf_poses_structural", kEmfOnly, glove));  // emf_spatial_calib_data missing
  // Neither real nor in the table: unknown paths count as unavailable.
  EXPECT_FALSE(available("nowhere", kEmfOnly, glove));
  EXPECT_TRUE(available("calibration.tip_offsets", {}, glove));  // no dependencies at all
  EXPECT_TRUE(available("emf_raw_data", kEmfOnly, glove));       // real
}

TEST(VirtualResources, CyclesAreUnavailableButSharedBranchesAreNot) {
  std::vector<resource_table::VirtualResourceSpec> t(3);
  t[0].path = "a";
  t[0].dependencies = {"b"};
  t[1].path = "b";
  t[1].dependencies = {"a"};
  t[2].path = "c";
  t[2].dependencies = {"d", "d"};  // the same path twice, side by side
  // Resolving "a" leads to "b" and back to "a", which is still being resolved; that must end in
  // false instead of recursing without end.
  EXPECT_FALSE(available("a", {}, t));
  // "d" is real and named twice. The second mention is no cycle, as the first is finished by then.
  EXPECT_TRUE(available("c", {"d"}, t));
  // A path both real and in the table is available because it is real.
  EXPECT_TRUE(available("a", {"a"}, t));
}

TEST(VirtualResources, ParamAndGlobalLookups) {
  EXPECT_TRUE(is_param_virtual_resource(device_class::kGlove, "calibration.hand_model_path"));
  // A virtual entry, but a topic and not a parameter. The next path is not a virtual entry of the
  // glove at all, and both give false.
  EXPECT_FALSE(is_param_virtual_resource(device_class::kGlove, "emf_poses"));
  EXPECT_FALSE(is_param_virtual_resource(device_class::kGlove, "imu_raw/palm"));
  EXPECT_TRUE(is_param_virtual_resource(device_class::kHandGen2, "fingertip/ring/info"));
  EXPECT_TRUE(is_virtual_resource_name(device_class::kGlove, "hand_joint_angles"));
  // The same name as above with another class: the lookup goes by class, and this one's table is
  // empty.
  EXPECT_FALSE(is_virtual_resource_name(device_class::kHandGen1, "hand_joint_angles"));

  EXPECT_TRUE(is_global_topic("tf"));
  EXPECT_TRUE(is_global_topic("tf_static"));
  EXPECT_FALSE(is_global_topic("emf_poses"));
  EXPECT_FALSE(is_global_topic("nowhere"));

  // No class is given: the search runs over the tables of the classes, finding "tf" from the
  // glove's and "joint_states" from the hand's. It returns null when nothing matches, hence the
  // assertions before the pointers are used.
  const auto* tf = find_virtual_resource_spec(
      [](const resource_table::VirtualResourceSpec& e) { return e.path == "tf" && e.global && e.is_subscribable(); });
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->schema_id, 0x8004);
  const auto* joint =
      find_virtual_resource_spec([](const resource_table::VirtualResourceSpec& e) { return e.path == "joint_states"; });
  ASSERT_NE(joint, nullptr);
  EXPECT_EQ(joint->schema_id, 0x014A);
}

TEST(VirtualResources, TopicFilterLogsTheFailingCheck) {
  kivo::log::ScopedCapture capture(Level::Debug);
  const auto glove = virtual_resource_specs(device_class::kGlove);
  // Fetched by position, so the path is asserted first; a shifted table then stops the test here
  // instead of failing in a confusing way later.
  const auto& emf_poses = glove[20];
  ASSERT_EQ(emf_poses.path, "emf_poses");
  EXPECT_FALSE(virtual_topic_filter(emf_poses, false, {"hand_side", "emf_raw_data"}, glove));
  // The dependencies are printed in declared order, the real paths in the sorted order of the set:
  // "hand_side" was given first above but comes last here. The missing one is "emf_calib_data".
  EXPECT_TRUE(
      capture->contains(Level::Debug, kHubLogTarget,
                        "virtual topic 'emf_poses' unavailable: dependency check failed (deps=[\"emf_raw_data\", "
                        "\"emf_calib_data\", \"hand_side\"], real=[\"emf_raw_data\", \"hand_side\"])"));
  EXPECT_TRUE(virtual_topic_filter(emf_poses, false, kEmfOnly, glove));

  // Internal entries only on request; get/set entries never.
  const resource_table::PathSet all_imu = {"imu_raw/palm", "imu_raw/thumb", "imu_raw/index", "imu_raw/middle",
                                           "imu_raw/ring", "imu_raw/pinky", "hand_side"};
  const auto& kf_index = glove[30];
  ASSERT_EQ(kf_index.path, "kf_imu/index");
  // The inputs are the same in both calls and only the flag differs, so the refusal can't come
  // from a missing dependency.
  EXPECT_FALSE(virtual_topic_filter(kf_index, false, all_imu, glove));
  EXPECT_TRUE(virtual_topic_filter(kf_index, true, all_imu, glove));
  EXPECT_FALSE(virtual_topic_filter(glove[2], true, {}, glove));

  // The resource filter: the public parameters for any device, no line.
  capture.sink().clear();
  std::vector<std::string> accepted;
  for (const auto& e : glove) {
    if (virtual_resource_filter(e, false, {}, glove)) accepted.push_back(e.path);
  }
  // Compared as a list, so the table's order counts too. With the flag false and no real paths,
  // six of the glove's twenty parameters pass; the fourteen under "imu_mount" don't.
  EXPECT_EQ(accepted, (std::vector<std::string>{"visualization.waist_to_wrist_offset.position",
                                                "visualization.waist_to_wrist_offset.rpy",
                                                "calibration.hand_model_path", "calibration.tip_offsets",
                                                "hand_model_content", "algorithms.tactile_binary.sensitivity"}));
  EXPECT_TRUE(capture->lines().empty());
}

}  // namespace
}  // namespace kivo_sdk::hub
