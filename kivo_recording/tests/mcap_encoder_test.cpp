#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/result.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_recording {
namespace {

namespace fs = std::filesystem;

class McapEncoderTest : public ::testing::Test {
 protected:
  kivo_testing::TempDir dir_{"kivo_recording_encoder_"};
};

TEST_F(McapEncoderTest, LaysOutChannelsWithOwnSchemasAndMetadata) {
  const std::string schema = R"({"title":"kivo.FrameTransforms","type":"object"})";
  for (const auto compression : {RecordingCompression::Lz4, RecordingCompression::Zstd, RecordingCompression::None}) {
    SCOPED_TRACE(std::string(to_string(compression)));
    const fs::path path = dir_ / "rec.mcap";
    {
      auto encoder = McapEncoder::create(path, compression, 4096);
      ASSERT_TRUE(encoder.ok()) << encoder.error().to_string();
      EXPECT_EQ(encoder->path(), path);
      EXPECT_EQ(encoder->messages_written(), 0u);
      std::vector<std::uint16_t> ids;
      for (const char* name : {"SN1/imu_data/index", "tf", "/x"}) {
        const auto id = encoder->register_channel(name, "jsonschema", schema);
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        ids.push_back(*id);
      }
      EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
      ASSERT_TRUE(encoder
                      ->write_metadata("recording_info", {{"channel_count", "3"},
                                                          {"compression", std::string(to_string(compression))},
                                                          {"devices", "SN1"},
                                                          {"start_time", "2026-12-18T12:00:00Z"}})
                      .ok());
    }  // the writer finishes the file when the encoder goes
    const auto report = kivo_testing::read_mcap(path);
    ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
    const auto& s = report.json["stream"];
    ASSERT_EQ(s["channels"].size(), 6u);  // in the chunk, then in the summary
    const char* topics[] = {"/SN1/imu_data/index", "/tf", "/x"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s["channels"][i]["id"], i + 1);
      EXPECT_EQ(s["channels"][i]["schema_id"], i + 1);
      EXPECT_EQ(s["channels"][i]["topic"], topics[i]);
      EXPECT_EQ(s["channels"][i]["message_encoding"], "json");
      EXPECT_EQ(s["schemas"][i]["name"], topics[i]);
      EXPECT_EQ(s["schemas"][i]["encoding"], "jsonschema");
      EXPECT_EQ(s["schemas"][i]["data"], schema);
    }
    ASSERT_EQ(s["metadata"].size(), 1u);
    EXPECT_EQ(s["metadata"][0]["name"], "recording_info");
    EXPECT_EQ(s["metadata"][0]["metadata"]["compression"], to_string(compression));
    EXPECT_EQ(report.json["indexed"]["metadata_indexes"], 1);
  }
}

TEST_F(McapEncoderTest, AMissingDirectoryFailsWithTheSystemError) {
  const fs::path path = dir_ / "missing" / "rec.mcap";
  kivo::log::ScopedCapture capture(kivo::log::Level::Debug);
  const auto error = kivo_testing::error_of(McapEncoder::create(path, RecordingCompression::Lz4, kDefaultChunkSize));
  EXPECT_EQ(error.to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(status_from_recording_error(error), kivo_sdk::SdkStatus::ErrIo);
  EXPECT_TRUE(
      capture->contains(kivo::log::Level::Error, "kivo_recording::encoder",
                        "failed to create MCAP file at " + path.string() + ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(McapEncoderTest, CreatingOverAnExistingFileReplacesIt) {
  const fs::path path = dir_ / "rec.mcap";
  std::ofstream(path) << std::string(100000, 'x');
  {
    auto encoder = McapEncoder::create(path, RecordingCompression::Zstd, kDefaultChunkSize);
    ASSERT_TRUE(encoder.ok());
  }
  EXPECT_LT(fs::file_size(path), 1000u);
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
}

TEST(McapTopicTest, ANameGetsALeadingSlashOnce) {
  EXPECT_EQ(mcap_topic("tf"), "/tf");
  EXPECT_EQ(mcap_topic("/x"), "/x");
  EXPECT_EQ(mcap_topic("SN1/imu_data/index"), "/SN1/imu_data/index");
}

}  // namespace
}  // namespace kivo_recording
