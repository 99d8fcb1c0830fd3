// The export end to end: the device client on loopback against the
// second-generation hand's emulator and its flash-log ring.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/flashlog/export.hpp"
#include "kivo_testing/sdk/emulated_hand.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::flashlog {
namespace {

namespace fs = std::filesystem;
using kivo::log::Level;
using kivo_devsim::FlashReply;
using kivo_devsim::FlashReplyRule;
using kivo_devsim::FlashRequest;

constexpr const char* kTarget = "kivo_sdk::device";
// Composed of the emulated hand's serial number and the stamp "T" that run() passes.
constexpr const char* kOutputName = "flash_HND2000000000001_T.jsonl";

class FlashExportEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hand_ = testing::connect_emulated();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use hand_ and
    // access_ unchecked.
    ASSERT_TRUE(hand_.sim && hand_.device);
    access_ = std::make_unique<ClientDeviceAccess>(hand_.device);
    // 25 frames of 100 bytes: 2500 bytes, the frame at 1000-1099 split by the
    // first chunk's end.
    hand_.sim->set_flash_log(testing::make_ring(25, 100, &lines_));
  }

  // The fixed stamp makes the output name predictable.
  kivo::Result<FlashLogExportSummary, FlashLogExportError> run() {
    return export_flash_logs(*access_, dir_.path(), "T");
  }
  // The lines are joined with nothing between them, so each must already carry its own line end.
  std::string expected() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // Hidden names are listed as well, so a leftover temporary file would show up next to the
  // export.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  kivo_sdk::testing::TempDir dir_;
  testing::EmulatedHand hand_;
  // A pointer because the device exists only after SetUp has connected. Declared after hand_, so
  // it is destroyed first.
  std::unique_ptr<ClientDeviceAccess> access_;
  std::vector<std::string> lines_;
};

TEST_F(FlashExportEmulatorTest, ReadsTheRingInChunksOfAtMost1024Bytes) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, dir_ / kOutputName);
  EXPECT_EQ(r->entry_count, 25u);
  const std::uint32_t sid = hand_.sim->flash_snapshot_id();
  // 1024 + 1024 + 452 = 2500. The frame at 1000 has 24 bytes in the first chunk and 76 in the
  // second, so the reader must keep the tail of one chunk until the next arrives.
  EXPECT_EQ(hand_.sim->flash_requests(),
            (std::vector<FlashRequest>{{sid, 0, 1024}, {sid, 1024, 1024}, {sid, 2048, 452}}));
  // Every frame once, the split one included, in order.
  EXPECT_EQ(kivo_sdk::testing::read_file(r->path), expected());
  EXPECT_EQ(files(), std::vector<std::string>{kOutputName});
}

// A device may answer fewer bytes than asked: the next request starts where
// the answer ended, so no byte of the ring is skipped.
TEST_F(FlashExportEmulatorTest, AShortAnswerIsFollowedFromWhereItEnded) {
  hand_.sim->add_flash_reply({FlashReply::Partial, 1});
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entry_count, 25u);
  const std::uint32_t sid = hand_.sim->flash_snapshot_id();
  // The first answer holds 512 of the 1024 bytes, so the next request starts at 512 and again asks
  // for a full chunk. After 1536 bytes, 2500 - 1536 = 964 remain.
  EXPECT_EQ(hand_.sim->flash_requests(),
            (std::vector<FlashRequest>{{sid, 0, 1024}, {sid, 512, 1024}, {sid, 1536, 964}}));
  EXPECT_EQ(kivo_sdk::testing::read_file(r->path), expected());
}

TEST_F(FlashExportEmulatorTest, AnEmptyRingGivesAnEmptyFileWithoutChunkRequests) {
  // Replaces the ring from SetUp. With a byte count of zero there is nothing to ask for, but the
  // output file is still created.
  hand_.sim->set_flash_log({});
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entry_count, 0u);
  EXPECT_EQ(fs::file_size(r->path), 0u);
  EXPECT_TRUE(hand_.sim->flash_requests().empty());
  EXPECT_EQ(files(), std::vector<std::string>{kOutputName});
}

TEST_F(FlashExportEmulatorTest, ForeignAnswersAreResentFiveTimesThenTheExportIsBusy) {
  kivo::log::ScopedCapture capture(Level::Trace);
  // The last value lets one chunk through first. Six foreign answers are then just enough to fail:
  // one for the first send and one for each of the five resends.
  hand_.sim->add_flash_reply({FlashReply::Foreign, 6, 0, 1});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FlashLogExportError::ExportBusy>()) << r.error().to_string();
  const std::uint32_t sid = hand_.sim->flash_snapshot_id();
  for (int k = 1; k <= 5; ++k) {
    EXPECT_TRUE(capture->contains(
        Level::Warn, kTarget,
        fmt::format("flash_log/chunk answered offset 0 while we asked for 1024; resending ({}/5)", k)));
  }
  EXPECT_EQ(capture->count_containing(Level::Warn, kTarget, "resending"), 5u);
  EXPECT_TRUE(capture->contains(
      Level::Error, kTarget,
      fmt::format("flash_log/chunk kept answering a foreign request (asked sid={0} off=1024 len=1024, got sid={0} "
                  "off=0 len=1024); another export is running on this device",
                  sid)));
  // The first chunk, then six sends of the second.
  const auto requests = hand_.sim->flash_requests();
  // Must be fatal, because the loop below indexes up to 6.
  ASSERT_EQ(requests.size(), 7u);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(requests[i], (FlashRequest{sid, 1024, 1024}));
  EXPECT_TRUE(files().empty());
}

TEST_F(FlashExportEmulatorTest, TheOwnAnswerAfterFiveForeignOnesIsAccepted) {
  // The largest number that still succeeds: all five resends are used, and the sixth send gets its
  // own answer.
  hand_.sim->add_flash_reply({FlashReply::Foreign, 5});
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entry_count, 25u);
  EXPECT_EQ(kivo_sdk::testing::read_file(r->path), expected());
}

TEST_F(FlashExportEmulatorTest, AnInvalidatedSnapshotStartsANewPassWithItsOwnCount) {
  // Invalidated at the second chunk, after the first pass wrote 10 lines.
  hand_.sim->add_flash_reply({FlashReply::Invalidated, 1, 0, 1});
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->entry_count, 25u);
  EXPECT_EQ(kivo_sdk::testing::read_file(r->path), expected());
  // Read after the run, so this is the second pass's snapshot; the first pass had the id before
  // it.
  const std::uint32_t sid = hand_.sim->flash_snapshot_id();
  EXPECT_EQ(hand_.sim->flash_requests(),
            (std::vector<FlashRequest>{
                {sid - 1, 0, 1024}, {sid - 1, 1024, 1024}, {sid, 0, 1024}, {sid, 1024, 1024}, {sid, 2048, 452}}));
  EXPECT_EQ(files(), std::vector<std::string>{kOutputName});
}

TEST_F(FlashExportEmulatorTest, FourInvalidatedSnapshotsExhaustTheRetries) {
  // The first pass and three retries all lose their snapshot. Each ends at its first chunk, which
  // gives four requests in all.
  hand_.sim->add_flash_reply({FlashReply::Invalidated, 4});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<FlashLogExportError::SnapshotRetryExhausted>()) << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), "snapshot invalidated, exceeded retry budget");
  EXPECT_EQ(hand_.sim->flash_requests().size(), 4u);  // one per pass
  EXPECT_TRUE(files().empty());
}

TEST_F(FlashExportEmulatorTest, LegacyRepliesWarnOncePerExport) {
  // The capture spans both exports, so the count must equal the round: one warning per export,
  // although each reads three chunks. The missing echo is only warned about; the data is still
  // complete.
  kivo::log::ScopedCapture capture(Level::Trace);
  hand_.sim->set_flash_legacy(true);
  const char* warning =
      "flash_log/chunk answered without the request echo; this device's firmware predates it, so a concurrent "
      "export of the same device cannot be detected on this path";
  for (std::size_t round = 1; round <= 2; ++round) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->entry_count, 25u);
    EXPECT_EQ(kivo_sdk::testing::read_file(r->path), expected());
    EXPECT_EQ(capture->count_containing(Level::Warn, kTarget, warning), round);
  }
}

TEST_F(FlashExportEmulatorTest, StatusesEndTheExportAndRemoveItsFiles) {
  struct Case {
    FlashReplyRule rule;
    std::string error;
    const char* error_line;  // nullptr: none
  };
  // An unknown status gives the same error whether the reply is full or short, while 253 and 255
  // have errors of their own. OK is refused in a short reply and also with an empty payload: that
  // one would leave the offset at 1024, and the same chunk would be asked for again without end.
  const Case cases[] = {
      {{FlashReply::Status, 1, 0x7F}, "malformed head/chunk payload", "unknown flash_log/chunk status byte: 0x7F"},
      {{FlashReply::ShortStatus, 1, 0x7F}, "malformed head/chunk payload", "unknown flash_log/chunk status byte: 0x7F"},
      {{FlashReply::ShortStatus, 1, 253}, "device returned offset out of range", nullptr},
      {{FlashReply::Status, 1, 255, 2}, "device returned generic device error", nullptr},
      {{FlashReply::ShortStatus, 1, 1}, "malformed head/chunk payload", nullptr},
      {{FlashReply::Status, 1, 1, 1},
       "malformed head/chunk payload",
       "flash_log/chunk returned OK with an empty payload at offset 1024 (byte_count=2500); aborting export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " after " + std::to_string(c.rule.after));
    // A new capture for each case keeps the error lines of earlier cases out of the counts.
    kivo::log::ScopedCapture capture(Level::Trace);
    hand_.sim->add_flash_reply(c.rule);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    if (c.error_line) {
      EXPECT_TRUE(capture->contains(Level::Error, kTarget, c.error_line));
    }
    EXPECT_EQ(capture->count_containing(Level::Error, kTarget, ""), c.error_line ? 1u : 0u);
    // Checked in the shared directory after each case, including the one that fails only after two
    // good chunks.
    EXPECT_TRUE(files().empty());
  }
}

TEST(FlashExportEmulator, ADeviceWithoutTheFlashLogIsUnsupported) {
  kivo_sdk::testing::TempDir dir;
  // Needs a different emulated device, so the fixture, which connects the default one, is not
  // used.
  auto hand = testing::connect_emulated("glove");
  ASSERT_TRUE(hand.sim && hand.device);
  ClientDeviceAccess access(hand.device);
  auto r = export_flash_logs(access, dir.path(), "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "device does not support flash log export");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kivo_sdk::flashlog
