/*
 * Writes real MCAP files through McapEncoder in a temporary directory and reads them back with the
 * testing MCAP reader. An encoder records into a staged file beside the output path, and that file
 * takes the path's place once the encoder is finished, either by finish() or by its destruction.
 * That is why the tests close the encoder's scope before they read, measure or list anything. The
 * failure cases look at the error text, the SDK status it maps to and what is left in the
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>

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
  // gtest builds a new fixture for each test, so tests can reuse a name such as rec.mcap. Within
  // one test the directory is shared, and the directory listings below count everything that test
  // has put there.
  kivo_testing::TempDir dir_{"kivo_recording_encoder_"};
};

TEST_F(McapEncoderTest, LaysOutChannelsWithOwnSchemasAndMetadata) {
  const std::string schema = R"({"title":"kivo.FrameTransforms","type":"object"})";
  // The passes share one path, so the second and third also replace the finished file of the pass
  // before.
  for (const auto compression : {RecordingCompression::Lz4, RecordingCompression::Zstd, RecordingCompression::None}) {
    SCOPED_TRACE(std::string(to_string(compression)));
    const fs::path path = dir_ / "rec.mcap";
    {
      auto encoder = McapEncoder::create(path, compression, 4096);
      ASSERT_TRUE(encoder.ok()) << encoder.error().to_string();
      EXPECT_EQ(encoder->path(), path);
      EXPECT_EQ(encoder->messages_written(), 0u);
      std::vector<std::uint16_t> ids;
      // A name with inner slashes, a bare one and one that already starts with a slash: the topics
      // expected below differ from the first two by a leading slash and equal the third.
      for (const char* name : {"SN1/imu_data/index", "tf", "/x"}) {
        const auto id = encoder->register_channel(name, "jsonschema", schema);
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        ids.push_back(*id);
      }
      // Numbering starts at 1 and follows the order of registration. MCAP reserves schema ID 0 for
      // "no schema", so schemas numbered alongside the channels must not start at 0.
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
    // Indexes 0 to 2 are the copies from the chunk; 3 to 5, from the summary, are only counted.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s["channels"][i]["id"], i + 1);
      // The three channels were registered with identical schema text, yet nothing is shared:
      // channel 2 points to schema 2, which carries the topic "/tf" as its name.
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
    // The index entry lets a reader find the metadata record from the summary without scanning the
    // file.
    EXPECT_EQ(report.json["indexed"]["metadata_indexes"], 1);
  }
}

TEST_F(McapEncoderTest, AMissingDirectoryFailsWithTheSystemError) {
  const fs::path path = dir_ / "missing" / "rec.mcap";
  // Has to be in place before create runs, as the log line is emitted during that call.
  kivo::log::ScopedCapture capture(kivo::log::Level::Debug);
  const auto error = kivo_testing::error_of(McapEncoder::create(path, RecordingCompression::Lz4, kDefaultChunkSize));
  EXPECT_EQ(error.to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(status_from_recording_error(error), kivo_sdk::SdkStatus::ErrIo);
  // The returned error gives only the system's reason; the log line is where the path appears.
  EXPECT_TRUE(
      capture->contains(kivo::log::Level::Error, "kivo_recording::encoder",
                        "failed to create MCAP file at " + path.string() + ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(McapEncoderTest, AnExistingFileIsReplacedOnlyByAFinishedRecording) {
  const fs::path path = dir_ / "rec.mcap";
  // The filler's size tells which file is at the path: exactly 100000 bytes while the old one
  // stands, under 1000 once the recording without channels has replaced it.
  std::ofstream(path) << std::string(100000, 'x');
  {
    auto encoder = McapEncoder::create(path, RecordingCompression::Zstd, kDefaultChunkSize);
    ASSERT_TRUE(encoder.ok());
    EXPECT_EQ(fs::file_size(path), 100000u);  // untouched while recording
    // The output's own directory is on the same filesystem, where a rename can replace a file in
    // one step.
    EXPECT_EQ(encoder->staged_path().parent_path(), dir_.path());
    EXPECT_TRUE(fs::exists(encoder->staged_path()));
  }
  EXPECT_LT(fs::file_size(path), 1000u);
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
  // A single entry means the staged name is gone too, not just that the recording has arrived.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(McapEncoderTest, ASymbolicLinkAtThePathIsReplacedNotFollowed) {
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "kept";
  const fs::path path = dir_ / "rec.mcap";
  fs::create_symlink(target, path);
  {
    auto encoder = McapEncoder::create(path, RecordingCompression::Lz4, kDefaultChunkSize);
    ASSERT_TRUE(encoder.ok());
  }
  // The link itself gives way to a regular file. Had it been followed, the recording would have
  // overwritten the target, which still holds the 4 bytes of "kept".
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
  EXPECT_EQ(fs::file_size(target), 4u);
}

// Refused at once, before anything is written, with a text naming the path.
TEST_F(McapEncoderTest, WhatIsNoRegularFileOrIsInUseIsRefused) {
  const fs::path fifo = dir_ / "fifo.mcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "socket.mcap";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // bind creates the socket's file at this path. sun_path is a small fixed array, so the temporary
  // directory's path must be short enough to fit.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const fs::path directory = dir_ / "dir.mcap";
  fs::create_directory(directory);
  const fs::path held = dir_ / "held.mcap";
  // Stays alive through the loop below, which is what makes the last case "in use".
  auto first = McapEncoder::create(held, RecordingCompression::Lz4, kDefaultChunkSize);
  ASSERT_TRUE(first.ok());

  const struct {
    fs::path path;
    const char* why;
  } cases[] = {{fifo, "is not a regular file"},
               {socket_path, "is not a regular file"},
               {"/dev/null", "is not a regular file"},
               {directory, "is not a regular file"},
               {held, "is in use by another recording"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto before = std::chrono::steady_clock::now();
    const auto error = kivo_testing::error_of(McapEncoder::create(c.path, RecordingCompression::Lz4, 4096));
    // Opening a FIFO for writing normally blocks until a reader appears, and there is none here.
    // The limit shows that the refusal does not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(error.to_string(), fmt::format("invalid config: output path '{}' {}", c.path.string(), c.why));
    EXPECT_EQ(status_from_recording_error(error), kivo_sdk::SdkStatus::ErrInvalidArg);
  }
  ::close(sock);
  // Nothing was left beside the paths but the first recording's temporary.
  int temporaries = 0;
  // Each comparison adds 0 or 1. The FIFO, socket and directory end in .mcap, so only staged files
  // count.
  for (const auto& e : fs::directory_iterator(dir_.path())) temporaries += e.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 1);
  // Once that one is finished, the path can be recorded again.
  ASSERT_TRUE(first->finish().ok());
  // The encoder is a temporary, destroyed at the end of this statement.
  EXPECT_TRUE(McapEncoder::create(held, RecordingCompression::Lz4, 4096).ok());
}

// Only the first character matters: "/x" does not become "//x", and the inner slashes of
// "SN1/imu_data/index" do not stand in for a leading one.
TEST(McapTopicTest, ANameGetsALeadingSlashOnce) {
  EXPECT_EQ(mcap_topic("tf"), "/tf");
  EXPECT_EQ(mcap_topic("/x"), "/x");
  EXPECT_EQ(mcap_topic("SN1/imu_data/index"), "/SN1/imu_data/index");
}

}  // namespace
}  // namespace kivo_recording
