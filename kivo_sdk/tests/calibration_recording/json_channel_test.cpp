// JSON channels of the recording's MCAP files, and the problem list.
#include <gtest/gtest.h>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/calibration_recording/json_mcap.hpp"
#include "kivo_sdk/calibration_recording/problem_list.hpp"

namespace kivo_sdk::calibration_recording {
namespace {

// Tests how JSON channels are registered on an MCAP writer and how the recording's problem list
// collects its texts. memory_writer gives each channel test a fresh writer over a MemorySink,
// which appends to a vector and never fails, so the errors seen come from registration or from the
// writer's own state.
class MemorySink final : public kivo_mcap::ByteSink {
 public:
  kivo::Result<kivo::Unit, kivo_mcap::McapError> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, kivo_mcap::McapError> flush() override { return kivo::Unit{}; }
  std::vector<std::uint8_t> bytes;
};

std::unique_ptr<kivo_mcap::Writer> memory_writer() {
  // The sink is moved into the writer, so the tests look at results and statistics, not at the
  // bytes.
  return std::move(kivo_mcap::Writer::create(std::make_unique<MemorySink>(), {})).value();
}

// A schema lookup that finds nothing, whatever id it is asked for.
std::optional<nlohmann::json> no_documents(kivo_core::SchemaId) { return std::nullopt; }

TEST(JsonChannel, TopicWithOrWithoutSlashIsOneChannel) {
  auto w = memory_writer();
  const auto bare = register_json_channel<kivo_core::schemas::FrameTransforms>(*w, "tf");
  const auto slashed = register_json_channel<kivo_core::schemas::FrameTransforms>(*w, "/tf");
  ASSERT_TRUE(bare && slashed);
  EXPECT_EQ(*bare, *slashed) << "both registered as \"/tf\" with the same schema";
  const auto emf = register_json_channel<kivo_core::schemas::EmfPoseArray>(*w, "glove/emf_poses");
  ASSERT_TRUE(emf);
  EXPECT_NE(*emf, *bare);
  // Three registrations leave two schemas, since the two spellings of the first topic share one.
  EXPECT_EQ(w->statistics().schema_count, 2u);
}

TEST(JsonChannel, SchemaWithoutDocumentIsRefused) {
  auto w = memory_writer();
  const auto r = register_json_channel_for(*w, "glove/emf_poses",
                                           kivo_core::schema_id_of<kivo_core::schemas::EmfPoseArray>, no_documents);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "calibration recording protocol error: JSON schema is unavailable for schema id 0x8001");
  EXPECT_EQ(w->statistics().schema_count, 0u) << "nothing registered";
}

TEST(JsonChannel, WriterErrorComesBackAsItsText) {
  auto w = memory_writer();
  // Finishing the writer first is what makes the registration below fail.
  ASSERT_TRUE(w->finish());
  const auto r = register_json_channel<kivo_core::schemas::FrameTransforms>(*w, "tf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "calibration recording MCAP error: the writer has already finished");
}

TEST(ProblemList, TextsOnceInFirstReportOrder) {
  ProblemList p;
  p.add_to_name_set("b");
  EXPECT_TRUE(p.is_complete()) << "add_to_name_set alone leaves full.mcap complete";
  // Four more reports, three of them "a", add a single text; "b" stays first although it was
  // reported again last.
  for (int i = 0; i < 3; ++i) p.add_to_name_set("a");
  p.add_to_name_set("b");
  EXPECT_EQ(p.texts(), (std::vector<std::string>{"b", "a"}));
  p.record_problem("a");
  EXPECT_FALSE(p.is_complete()) << "a known text still marks full.mcap incomplete";
  EXPECT_EQ(p.texts().size(), 2u);
}

TEST(ProblemList, OneShotCauseReportedOnce) {
  ProblemList p;
  std::atomic<bool> once{false};
  p.record_once(once, "queue full");
  // The flag decides, not the text: this wording is new, but the cause was already reported, so it
  // is dropped.
  p.record_once(once, "queue full, again");
  EXPECT_EQ(p.texts(), std::vector<std::string>{"queue full"});
  EXPECT_FALSE(p.is_complete());
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording
