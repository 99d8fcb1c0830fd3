// The filters behind a device's topic and resource lists.
#include "kivo_sdk/device/list_filters.hpp"

#include <gtest/gtest.h>

#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::device {
namespace {

// `sub` fills one flag and its negation the next, so a declared topic made here either can be
// subscribed to or has the opposite flag, never both.
TopicSummary declared_topic(std::string path, std::uint16_t schema, bool sub = true) {
  return TopicSummary{std::move(path), schema, sub, !sub, false, 0};
}
// A virtual topic made here has the subscribe flag set, and `global` marks the hub-wide ones such
// as "tf".
TopicSummary virtual_topic(std::string path, std::uint16_t schema, bool global = false) {
  return TopicSummary{std::move(path), schema, true, false, global, 0};
}

// A declared topic hides a virtual one when the path is equal byte for byte, the schema is equal
// and the declared topic can be subscribed to. Every case but the first breaks exactly one of
// these conditions. Schema 0 is no wildcard: 0x0000 differs from 0x0105 like any other schema.
TEST(ListFilters, WhichDeclaredTopicsHideVirtualOnes) {
  struct Case {
    const char* what;
    TopicSummary declared;
    bool hidden;
  };
  const Case cases[] = {
      {"same path and schema, subscribe", declared_topic("imu_data/index", 0x0105), true},
      {"schema 0", declared_topic("imu_data/index", 0x0000), false},
      {"other schema", declared_topic("imu_data/index", 0x0106), false},
      {"no subscribe", declared_topic("imu_data/index", 0x0105, false), false},
      {"other path", declared_topic("imu_data/Index", 0x0105), false},
      {"leading slash is another path", declared_topic("/imu_data/index", 0x0105), false},
  };
  for (const auto& c : cases) {
    const std::vector<TopicSummary> declared{c.declared};
    // The virtual side stays the same for all cases, so the kept list has 0 entries when it was
    // hidden and 1 when it was not.
    const auto kept = drop_shadowed_virtual_topics(declared, {virtual_topic("imu_data/index", 0x0105)});
    EXPECT_EQ(kept.size(), c.hidden ? 0u : 1u) << c.what;
  }
}

// A device declaring a global topic with schema 0 leaves the hub's global
// topic in its list; with the virtual topic's schema it hides it.
TEST(ListFilters, DeclaredGlobalTopicWithSchemaZeroHidesNothing) {
  const std::vector<TopicSummary> virtuals{virtual_topic("tf", 0x0130, true), virtual_topic("tf_static", 0x0130, true),
                                           virtual_topic("hand_pose", 0x0120)};
  const std::vector<TopicSummary> zero{declared_topic("tf", 0), declared_topic("tf_static", 0)};
  // Comparing whole vectors also proves that the order and the flags of the virtual topics are
  // left alone.
  EXPECT_EQ(drop_shadowed_virtual_topics(zero, virtuals), virtuals);
  const std::vector<TopicSummary> same{declared_topic("tf", 0x0130)};
  // Only "tf" goes. "tf_static" has the same schema 0x0130 but another path, so a shared schema
  // alone hides nothing.
  EXPECT_EQ(drop_shadowed_virtual_topics(same, virtuals), (std::vector<TopicSummary>{virtuals[1], virtuals[2]}));
}

TEST(ListFilters, ResourcesFollowTheSameRule) {
  const ResourceSummary virt{"imu_data/index", 0x0105, false, false, true, false, false, 0};
  // `real` starts as a copy of `virt`, so each step below differs from a match in one known field.
  ResourceSummary real = virt;
  // An extra permission does not matter: the declared resource still hides the virtual one as long
  // as it can be subscribed to.
  real.can_get = true;
  EXPECT_TRUE(drop_shadowed_virtual_params(std::vector{real}, {virt}).empty());
  real.schema_id = 0;
  EXPECT_EQ(drop_shadowed_virtual_params(std::vector{real}, {virt}).size(), 1u);
  // The schema goes back to the matching value first, so that the missing subscribe permission is
  // the only reason left for keeping the virtual entry.
  real.schema_id = 0x0105;
  real.can_sub = false;
  EXPECT_EQ(drop_shadowed_virtual_params(std::vector{real}, {virt}).size(), 1u);
}

TEST(ListFilters, VisibleResourcesAndLookup) {
  auto entry = [](std::string path, std::uint16_t schema, bool internal, std::uint8_t access) {
    kivo_client::CapabilityEntry e;
    e.path = std::move(path);
    e.schema_id = schema;
    e.internal = internal;
    e.access = access;
    return e;
  };
  // Access 0x03 turns into the first two permission flags of the summary, and 0x10 into
  // `can_exec`, as the expectations below show.
  const auto gain = entry("sensor/gain", 0x000A, false, 0x03);
  const auto debug = entry("debug/internal", 0x000C, true, 0x01);
  const auto action = entry("reboot", 0, false, 0x10);
  const std::vector entries{gain, debug, action};
  // With false the internal entry is left out and the other two keep their order. With true all
  // three are listed.
  const auto visible = visible_param_resources(entries, false);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0], (ResourceSummary{"sensor/gain", 0x000A, true, true, false, false, false, 0}));
  EXPECT_EQ(visible[1].path, "reboot");
  EXPECT_TRUE(visible[1].can_exec);
  EXPECT_EQ(visible_param_resources(entries, true).size(), 3u);

  std::vector<ResourceSummary> listed = visible;
  // This path is stored with a leading slash. The lookup finds it as "slashed", so a stored slash
  // is ignored while a slash in the text asked for is not.
  listed.push_back(ResourceSummary{"/slashed", 0, true});
  EXPECT_EQ(find_param_entry_by_path(listed, "sensor/gain")->schema_id, 0x000A);
  EXPECT_EQ(find_param_entry_by_path(listed, "slashed")->path, "/slashed");
  EXPECT_FALSE(find_param_entry_by_path(listed, "/sensor/gain"));  // the given text is taken as it is
  // A dot does not stand for a slash, and upper and lower case differ.
  EXPECT_FALSE(find_param_entry_by_path(listed, "sensor.gain"));
  EXPECT_FALSE(find_param_entry_by_path(listed, "Sensor/gain"));
}

TEST(SubscriptionRate, PassesTheHubsRefusals) {
  // The global pseudo device is refused for what it is, even with a modest rate of 10.
  EXPECT_EQ(hub::set_subscription_rate(hub::kGlobalDevice, "tf", 10).error(),
            SdkError(SdkError::UnsupportedOperation{"global topic 'tf' does not support rate control"}));
  // 70000 does not fit in 16 bits, yet the error names the unregistered device: that is the
  // refusal the caller gets for this pair of bad arguments.
  EXPECT_EQ(hub::set_subscription_rate("NOPE0001", "imu", 70000).error(),
            SdkError(SdkError::Internal{"Device 'NOPE0001' not registered"}));
}

}  // namespace
}  // namespace kivo_sdk::device
