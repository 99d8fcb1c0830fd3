// The control channel's `flash-log` command: the rings it gives the device
// and the lines it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_devsim/control.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_devsim {
namespace {

// Unwraps both results with value() unchecked, so a test has to name a profile that exists and can
// start.
std::unique_ptr<Device> start(const char* profile) {
  Options o;
  o.profile = find_profile(profile).value();
  o.pty = false;
  return std::move(Device::start(std::move(o))).value();
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(FlashLogCommand, RefusesWhatIsNotARing) {
  auto hand = start("hand2");
  auto glove = start("glove");
  kivo_testing::TempDir dir("kivo_flash_cmd_");
  // The file is created empty and then stretched by resize_file, so no 16 MiB buffer is needed.
  // (16 << 20) + 1 = 16777217 is one byte over the limit, the smallest size that must be refused.
  write_file(dir / "big.bin", {});
  std::filesystem::resize_file(dir / "big.bin", (16u << 20) + 1);
  const std::string missing = (dir / "missing.bin").string();
  struct Case {
    // Borrowed from hand and glove above, which stay alive until the cases have run.
    Device* device;
    std::string line;
    std::string reply;
  };
  // The usage reply covers a missing word, an unknown word, a missing file name and an extra
  // argument. A directory gets the same reply as a missing path, so existing on disk is not
  // enough.
  const Case cases[] = {
      {hand.get(), "flash-log", "ERR usage: flash-log sample | flash-log load FILE\n"},
      {hand.get(), "flash-log sample 3", "ERR usage: flash-log sample | flash-log load FILE\n"},
      {hand.get(), "flash-log load", "ERR usage: flash-log sample | flash-log load FILE\n"},
      {hand.get(), "flash-log erase", "ERR usage: flash-log sample | flash-log load FILE\n"},
      {hand.get(), "flash-log load " + missing, "ERR " + missing + " is not a file\n"},
      {hand.get(), "flash-log load " + dir.path().string(), "ERR " + dir.path().string() + " is not a file\n"},
      {hand.get(), "flash-log load " + (dir / "big.bin").string(),
       "ERR " + (dir / "big.bin").string() + " holds 16777217 bytes, more than a ring's 16777216\n"},
      {glove.get(), "flash-log sample", "ERR this device has no flash log (no resource 'flash_log/head')\n"},
  };
  // Taken before the first line runs, so one comparison at the end covers every refused line sent
  // to the hand.
  const std::uint32_t snapshot = hand->flash_snapshot_id();
  for (const auto& c : cases) EXPECT_EQ(run_control_line(*c.device, c.line), c.reply) << c.line;
  EXPECT_EQ(hand->flash_snapshot_id(), snapshot) << "a refused line left the ring as it was";
}

TEST(FlashLogCommand, LoadsAFileAndCountsItsCompleteFrames) {
  auto hand = start("hand2");
  kivo_testing::TempDir dir("kivo_flash_cmd_");
  // Two frames and the header of a third whose payload is cut short.
  auto ring = sample_flash_ring(2);
  const std::size_t whole = ring.size();
  // Eight timestamp bytes, the length 40 as 40, 0, and a single payload byte. The frame would need
  // 50 bytes and has 11, so it adds to the byte count but not to the frame count.
  ring.insert(ring.end(), {1, 0, 0, 0, 0, 0, 0, 0, 40, 0, 7});
  write_file(dir / "ring.bin", ring);
  write_file(dir / "empty.bin", {});

  // Each accepted load raises the id by one, which ties the expected before + 1 and before + 2 to
  // the order of the two commands.
  const std::uint32_t before = hand->flash_snapshot_id();
  EXPECT_EQ(run_control_line(*hand, "flash-log load " + (dir / "ring.bin").string()),
            fmt::format("FLASH_LOG bytes={} frames=2 snapshot={}\nOK\n", whole + 11, before + 1));
  EXPECT_EQ(run_control_line(*hand, "flash-log load " + (dir / "empty.bin").string()),
            fmt::format("FLASH_LOG bytes=0 frames=0 snapshot={}\nOK\n", before + 2));
}

TEST(FlashLogCommand, SampleRingHoldsDecodableEntriesOfEveryLevel) {
  const auto ring = sample_flash_ring(40);
  std::size_t at = 0;
  std::set<std::uint32_t> levels;
  std::uint64_t last_ts = 0;
  std::size_t entries = 0;
  while (at < ring.size()) {
    // Guards the ten header bytes read below: eight of timestamp and two of payload length, both
    // with the low byte first.
    ASSERT_GE(ring.size() - at, 10u);
    std::uint64_t ts = 0;
    // The byte is widened to 64 bits before the shift, as an int could not be shifted by up to 56.
    for (int i = 0; i < 8; ++i) ts |= std::uint64_t{ring[at + i]} << (8 * i);
    const std::size_t len = ring[at + 8] | (std::size_t{ring[at + 9]} << 8);
    ASSERT_LE(at + 10 + len, ring.size());
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    // The entry's three fields, one after the other.
    std::span<const std::uint8_t> body(ring.data() + at + 10, len);
    // Decodes one field from the front of body, then drops as many bytes as that value takes when
    // encoded. The calls must therefore follow the order of the fields.
    auto next = [&body]<class T>(T& out) {
      auto v = kivo_core::codec::decode_postcard<T>(body);
      if (!v.ok()) return false;
      out = std::move(v).value();
      body = body.subspan(kivo_core::codec::postcard_size(out));
      return true;
    };
    std::uint32_t level = 0;
    std::string target, message;
    ASSERT_TRUE(next(level) && next(target) && next(message));
    EXPECT_TRUE(body.empty());
    EXPECT_LE(level, 4u);
    EXPECT_FALSE(target.empty());
    EXPECT_TRUE(message.ends_with(fmt::format("(#{})", entries))) << message;
    levels.insert(level);
    at += 10 + len;
    ++entries;
  }
  EXPECT_EQ(entries, 40u);
  // With no level above 4, five distinct values can only be 0 to 4.
  EXPECT_EQ(levels.size(), 5u);
  EXPECT_GT(ring.size(), 2048u) << "the export reads it in several chunks";
}

}  // namespace
}  // namespace kivo_devsim
