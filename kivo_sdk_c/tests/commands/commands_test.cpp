// Payload encodings of the command functions: the data port and the
// first-generation hand's joint command with its sequence numbers.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "commands/encodings.hpp"
#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk_c::commands {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A varint carries seven bits per byte, lowest group first, with the top bit set on each byte but
// the last. For 12345 the low seven bits are 0x39, sent as 0xB9, and 12345 >> 7 is 96, sent as
// 0x60. The cases sit on both sides of each length change: 127 and 128, 16383 and 16384.
TEST(DataPort, IsAVarintOfOneToThreeBytes) {
  struct Case {
    std::uint16_t port;
    Bytes wire;
  };
  const Case cases[] = {{0, {0x00}},
                        {127, {0x7F}},
                        {128, {0x80, 0x01}},
                        {12345, {0xB9, 0x60}},
                        {16383, {0xFF, 0x7F}},
                        {16384, {0x80, 0x80, 0x01}},
                        {65535, {0xFF, 0xFF, 0x03}}};
  for (const auto& c : cases) EXPECT_EQ(encode_data_port(c.port), c.wire) << c.port;
}

// The little-endian bytes of a double.
void append_f64(Bytes& out, double v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  // The copy above takes the bytes in host order, so the expected wire bytes are right only on a
  // little-endian host; elsewhere the build stops here.
  static_assert(std::endian::native == std::endian::little);
  out.insert(out.end(), b, b + 8);
}

TEST(HandJointCommand, ListsTakeTheEntriesColumnsWidenedInOrder) {
  std::array<std::array<float, 3>, kJointCommandJoints> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const float f = static_cast<float>(i);
    // The three columns differ for nearly each joint, so swapped lists or a wrong joint order show
    // up. Most multiples of 0.1f have no short decimal form, which exposes a conversion that goes
    // through rounded text.
    entries[i] = {0.1f * f, -f, 1.0f + f};
  }
  const auto cmd = hand_joint_command(300, entries);
  EXPECT_EQ(cmd.seq, 300u);
  ASSERT_EQ(cmd.position.size(), 20u);
  ASSERT_EQ(cmd.velocity.size(), 20u);
  ASSERT_EQ(cmd.effort.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(cmd.position[i], static_cast<double>(entries[i][0]));  // widened, not re-rounded
    EXPECT_EQ(cmd.velocity[i], static_cast<double>(entries[i][1]));
    EXPECT_EQ(cmd.effort[i], static_cast<double>(entries[i][2]));
  }

  // seq 300 as a varint, then three lists of 20 as a one-byte length and
  // 8-byte little-endian values.
  Bytes expected = {0xAC, 0x02};
  for (const auto* list : {&cmd.position, &cmd.velocity, &cmd.effort}) {
    expected.push_back(20);
    for (const double v : *list) append_f64(expected, v);
  }
  const Bytes wire = encode_hand_joint_command(cmd);
  EXPECT_EQ(wire, expected);
  // 2 bytes of sequence number and three lists of 161 bytes make 485.
  EXPECT_EQ(wire.size(), 2u + 3 * (1 + 20 * 8));
  auto back = kivo_core::codec::decode_postcard<kivo_core::schemas::HandJointCommand>(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cmd);
}

TEST(JointCommandSeq, StartsAtZeroAndGivesDistinctNumbersAcrossThreads) {
  JointCommandSeq seq;
  EXPECT_EQ(seq.next(), 0u);
  EXPECT_EQ(seq.next(), 1u);

  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  {
    // The jthreads join when this block ends, so the lists in got are complete before they are
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends only to its own list, and got was sized beforehand, so seq is the
        // only object the threads contend for.
        for (int i = 0; i < kEach; ++i) got[t].push_back(seq.next());
      });
    }
  }
  std::set<std::uint32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A set drops duplicates, so 8000 entries mean no number was given twice. With 0 and 1 taken
  // above, the range must run from 2 to 8001 without a gap.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach + 1));
}

}  // namespace
}  // namespace kivo_sdk_c::commands
