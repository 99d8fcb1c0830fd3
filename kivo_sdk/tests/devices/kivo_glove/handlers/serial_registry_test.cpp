/*
 * Checks the stores that handlers use to share data by glove serial: a map of shared values, a
 * bounded history of frames, a count of consumers and a group of three result maps. The stores
 * hand back the very object that was put in, so the tests compare pointers and not contents. Each
 * test builds its own store, so none depends on what another left behind.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo_sdk::devices::kivo_glove::handlers {
namespace {

using kivo_core::schemas::HandJointAngles;
using kivo_core::schemas::TactileZones;

TEST(SerialRegistry, LookupsShareTheStoredValue) {
  SerialRegistry<HandJointAngles> r;
  EXPECT_EQ(r.get("A"), nullptr);
  auto first = std::make_shared<const HandJointAngles>();
  r.put("A", first);
  EXPECT_EQ(r.get("A").get(), first.get());  // the same object, not a copy
  EXPECT_EQ(r.get("B"), nullptr);
  auto second = std::make_shared<const HandJointAngles>();
  r.put("A", second);
  EXPECT_EQ(r.get("A").get(), second.get());
  EXPECT_EQ(first.use_count(), 1);  // replaced: the map let go of it
  r.remove("A");
  // Removing a serial that is already gone does nothing.
  r.remove("A");
  EXPECT_EQ(r.get("A"), nullptr);
}

TEST(TactileZonesHistory, KeepsTheLastSixtyFourFramesPerGlove) {
  TactileZonesHistory h;
  std::vector<TactileZonesHistory::Frame> sent;
  for (int i = 0; i < 70; ++i) {
    // The frames are equal in content, so only their addresses tell which ones were kept.
    sent.push_back(std::make_shared<const TactileZones>());
    h.push("A", sent.back());
  }
  h.push("B", sent[0]);
  const auto a = h.frames("A");
  ASSERT_EQ(a.size(), TactileZonesHistory::kCapacity);
  // 70 - 64 = 6 frames were pushed out, which leaves sent[6] as the oldest and sent[69] as the
  // newest.
  EXPECT_EQ(a.front().get(), sent[6].get());
  EXPECT_EQ(a.back().get(), sent[69].get());
  EXPECT_EQ(h.frames("B").size(), 1u);
  h.clear("A");
  EXPECT_TRUE(h.frames("A").empty());
  EXPECT_EQ(h.frames("B").size(), 1u);
}

TEST(SynthesizedConsumers, CountsPerGloveAndDropsTheEntryAtZero) {
  SynthesizedConsumers c;
  c.remove("A");  // a missing entry is left alone
  EXPECT_EQ(c.count("A"), 0u);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) c.add("A");
      // Each thread leaves 1000 - 999 = 1 behind, so a total other than 4 means that an update was
      // lost between threads.
      for (int k = 0; k < 999; ++k) c.remove("A");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.count("A"), 4u);
  for (int i = 0; i < 4; ++i) c.remove("A");
  EXPECT_EQ(c.count("A"), 0u);
  c.add("A");
  EXPECT_EQ(c.count("A"), 1u);
}

TEST(SynthesizedOutputs, RemoveClearsTheThreeMapsOfOneGlove) {
  SynthesizedOutputs o;
  o.hand_skeleton.put("A", std::make_shared<const kivo_core::schemas::HandSkeleton>());
  o.tip_poses.put("A", std::make_shared<const kivo_core::schemas::FingertipPoses>());
  o.joint_angles.put("A", std::make_shared<const kivo_core::schemas::FusedHandJointAngles>());
  // A second glove with one output shows that remove touches the named serial alone.
  o.tip_poses.put("B", std::make_shared<const kivo_core::schemas::FingertipPoses>());
  o.remove("A");
  EXPECT_EQ(o.hand_skeleton.get("A"), nullptr);
  EXPECT_EQ(o.tip_poses.get("A"), nullptr);
  EXPECT_EQ(o.joint_angles.get("A"), nullptr);
  EXPECT_NE(o.tip_poses.get("B"), nullptr);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers
