/*
 * Checks that resource_entry numbers the entries of a table from a shared counter and fills in
 * path, schema, access and defaults.
 */
#include "kivo_sdk/devices/kivo_hand/resource_entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kivo_sdk::devices::kivo_hand {
namespace {

TEST(HandResourceEntryTest, EntriesOfOneTableAreNumberedFromOne) {
  std::uint16_t counter = 1;
  std::vector<kivo_client::ZenohResourceInfo> table;
  table.push_back(resource_entry(counter, "hw_version", 0x000C, 1));
  table.push_back(resource_entry(counter, "joint_state", 0x0120, 5));
  table.push_back(resource_entry(counter, "joint_command", 0x0011, 10));
  ASSERT_EQ(table.size(), 3u);
  // The counter is passed by reference and left at the next free id: starting at 1, three entries
  // take 1, 2 and 3 and leave 4.
  EXPECT_EQ(counter, 4u);
  for (std::size_t n = 0; n < table.size(); ++n) {
    EXPECT_EQ(table[n].resource_id, n + 1);
    EXPECT_EQ(table[n].default_priority, 2u);
    EXPECT_FALSE(table[n].internal);
  }
  EXPECT_EQ(table[1].path, "joint_state");
  EXPECT_EQ(table[1].schema_id, 0x0120u);
  EXPECT_EQ(table[1].access, 5u);
  EXPECT_EQ(table[2].access, 10u);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand
