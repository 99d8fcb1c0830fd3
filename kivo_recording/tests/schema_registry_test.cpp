/*
 * Checks the schema registry as its callers see it: the form of one text, which 16-bit IDs have a
 * text, and that concurrent lookups share a single build. The tests go through the static lookup,
 * so they use the same process-wide registry, and the build counter shows how often it was filled.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_core/schema_id.hpp"
#include "kivo_recording/schema_registry/schema_registry.hpp"
#include "schema_registry/build_count.hpp"

namespace kivo_recording {
namespace {

TEST(SchemaRegistryTest, JointStateIsCompactSortedDraft07WithItsTitle) {
  const auto text = SchemaRegistry::get(0x116);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with(R"({"$schema":"http://json-schema.org/draft-07/schema#")")) << *text;
  // nlohmann::json keeps object members in byte order and dumps compact: a
  // text equal to its own re-dump has no whitespace between tokens and
  // sorted members at every depth.
  const auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), *text);
  EXPECT_TRUE(doc["title"].get<std::string>().starts_with("kivo.")) << doc["title"];
  EXPECT_FALSE(doc.contains("definitions"));
}

TEST(SchemaRegistryTest, EveryAssignedIdHasATextAndNoOtherHasOne) {
  for (const std::uint16_t id : {0x9001, 0x158, 0x159, 0x01, 0x15, 0x8102}) {
    EXPECT_TRUE(SchemaRegistry::get(id).has_value()) << std::hex << id;
  }
  for (const std::uint16_t id : {0x0, 0x107, 0x8009})
    EXPECT_FALSE(SchemaRegistry::get(id).has_value()) << std::hex << id;
  int count = 0;
  // The counter is wider than the ID because a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id)
    count += SchemaRegistry::get(static_cast<std::uint16_t>(id)).has_value();
  EXPECT_EQ(count, 122);
  EXPECT_EQ(count, static_cast<int>(kivo_core::assigned_schema_ids().size()));
}

TEST(SchemaRegistryTest, ConcurrentFirstLookupsShareOneBuild) {
  constexpr int kThreads = 16;
  // Holds each thread until all 16 have arrived, so that the lookups overlap as closely as
  // possible.
  std::latch start(kThreads);
  // Sized up front so that each thread writes only its own element and nothing reallocates
  // meanwhile.
  std::vector<std::string_view> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = SchemaRegistry::get(0x116).value_or("");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.data(), seen[0].data());  // the one stored text, not a copy
  }
  // One build is expected whether this test or an earlier one in the same process made the first
  // lookup.
  EXPECT_EQ(detail::schema_registry_builds(), 1u);
}

}  // namespace
}  // namespace kivo_recording
