/*
 * Checks how Reassembler joins fragments into messages, which ones it drops, and when it gives up
 * on an unfinished group. Frames are pushed one at a time; the push that supplies the last missing
 * fragment returns the message, earlier ones return nothing. Time comes from a clock moved by
 * hand, so group ages are exact and no test sleeps. Since drops and evictions return nothing, the
 * tests read them from open groups, held bytes, the drop counter and captured log lines.
 */
#include "kivo_client/message/reassembler.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "link_test_util.hpp"

namespace kivo_client::message {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using testing::Bytes;
using testing::filled;
using testing::Fragment;
using testing::fragment_frame;

// The monotonic clock as the reassembler reads it, moved by hand.
struct ReassemblerClock {
  kivo::rt::Instant t = kivo::rt::Instant{} + 1000s;
  Reassembler::NowFn fn() {
    // The lambda reads t through this, so advancing t takes effect at once. The clock must
    // therefore outlive the Reassembler and stay at its address.
    return [this] { return t; };
  }
};

class ReassemblerTest : public ::testing::Test {
 protected:
  // Declared before r: members are built in this order and r's initialiser calls clock.fn(). r is
  // also destroyed first.
  ReassemblerClock clock;
  Reassembler r{clock.fn()};
  // Captures from Trace up, so a test that expects an empty log would also notice the Debug lines
  // about discarded groups.
  kivo::log::ScopedCapture log{Level::Trace};

  std::optional<ReassembledMessage> push(const Fragment& f) { return r.push(fragment_frame(f)); }
};

// Fragments of one message, pushed in order; what each push yields.
struct SequenceCase {
  const char* name;
  std::uint32_t total_len;
  std::uint16_t total;
  // (index, offset, data) per push
  std::vector<std::tuple<std::uint16_t, std::uint32_t, Bytes>> pushes;
  std::size_t completes_at;  // index into pushes; npos: never
  Bytes expected;
  std::size_t open_after = 0;  // groups left open at the end
};

constexpr std::size_t kNever = static_cast<std::size_t>(-1);

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fragments carry 1024 bytes, the last one the rest. With total_len 4000, two fragments could hold
// only 2048, so no group opens. With 1030, index 0 opens a group, but index 1 may hold only 1030 -
// 1024 = 6 bytes; its 1024 are refused and the group stays, hence open_after 1.
TEST_F(ReassemblerTest, FragmentSequences) {
  const Bytes a = filled(1024, 0), b = filled(1024, 100), c = filled(10, 200);
  const SequenceCase cases[] = {
      {"out of order 2, 0, 1", 2058, 3, {{2, 2048, c}, {0, 0, a}, {1, 1024, b}}, 2, cat({a, b, c})},
      {"duplicate before completion keeps the first", 2048, 2, {{0, 0, a}, {0, 0, b}, {1, 1024, b}}, 2, cat({a, b})},
      {"index beyond the count", 2048, 2, {{2, 2048, c}, {0, 0, a}, {1, 1024, b}}, 2, cat({a, b})},
      {"one fragment", 10, 1, {{0, 0, c}}, 0, c},
      // Fragments that contradict their own header are dropped, never
      // delivered as a message.
      {"no fragments at all", 0, 0, {{0, 0, {}}}, kNever, {}},
      {"last fragment longer than total_len", 1030, 2, {{0, 0, a}, {1, 1024, b}}, kNever, {}, 1},
      {"total_len beyond what the fragments carry", 4000, 2, {{1, 1024, c}, {0, 0, a}}, kNever, {}},
      {"total_len that leaves the last fragment empty", 1024, 2, {{0, 0, a}, {1, 1024, {}}}, kNever, {}},
      {"short fragment before the last", 1034, 2, {{0, 0, c}, {1, 1024, c}}, kNever, {}, 1},
      {"offset disagreeing with the index", 1034, 2, {{0, 0, a}, {1, 1000, c}}, kNever, {}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share stream 7 and timestamp 555, so in a common instance a group left open by one
    // case would take fragments of the next.
    Reassembler fresh(clock.fn());
    for (std::size_t i = 0; i < tc.pushes.size(); ++i) {
      const auto& [index, offset, data] = tc.pushes[i];
      auto out = fresh.push(fragment_frame({7, 555, tc.total_len, offset, index, tc.total, data}));
      if (i == tc.completes_at) {
        ASSERT_TRUE(out) << "push " << i;
        EXPECT_EQ(out->data, tc.expected);
        EXPECT_EQ(out->stream_id, 7);
        EXPECT_EQ(out->timestamp, 555u);
      } else {
        EXPECT_FALSE(out) << "push " << i;
      }
    }
    EXPECT_EQ(fresh.open_groups(), tc.open_after);
    if (tc.open_after == 0) {
      EXPECT_EQ(fresh.held_bytes(), 0u);
    }
  }
}

TEST_F(ReassemblerTest, OffsetMismatchIsLoggedAndTheFragmentDropped) {
  ASSERT_FALSE(push({1, 9, 1034, 0, 0, 2, filled(1024, 0)}));
  ASSERT_FALSE(push({1, 9, 1034, 1000, 1, 2, filled(10, 0)}));
  EXPECT_TRUE(
      log->contains(Level::Warn, log_target::kMessageReassembler, "Fragment offset mismatch: expected 1024, got 1000"));
  EXPECT_EQ(log->count_containing(Level::Warn, log_target::kMessageReassembler, "offset mismatch"), 1u);
  // Index 1 requires offset 1 * 1024 = 1024. The refused fragment is counted but does not fill its
  // slot, so the next index 1 is not taken for a duplicate.
  EXPECT_EQ(r.dropped_fragments(), 1u);
  // The right fragment still completes the message.
  auto out = push({1, 9, 1034, 1024, 1, 2, filled(10, 0)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), 1034u);
}

// 65 fragments are refused before a group opens, so nothing is held. In the accepted message each
// fragment is filled from its index: byte 63 * 1024 = 64512, the first of the last fragment, must
// read 63.
TEST_F(ReassemblerTest, TooManyFragmentsRejectedAtTheLimitAccepted) {
  EXPECT_FALSE(push({3, 77, 65 * 1024, 0, 0, 65, filled(1024, 0)}));
  EXPECT_EQ(r.open_groups(), 0u);
  EXPECT_TRUE(log->contains(Level::Warn, log_target::kMessageReassembler,
                            "Fragment group rejected: total_fragments=65 exceeds MAX_FRAGMENTS=64 for stream_id=3, "
                            "timestamp=77"));
  std::optional<ReassembledMessage> out;
  for (std::uint16_t i = 0; i < 64; ++i) {
    out = push({3, 78, 64 * 1024, i * 1024u, i, 64, filled(1024, static_cast<std::uint8_t>(i))});
    if (i < 63) {
      ASSERT_FALSE(out);
    }
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), 64u * 1024);
  EXPECT_EQ(out->data[63 * 1024], 63);
}

// A group keeps the values of its first fragment. The second says 1999 where the group says 2000,
// and is dropped without closing it, so the expiry line still counts 1/2.
TEST_F(ReassemblerTest, MismatchKeepsTheGroupUntilItExpires) {
  ASSERT_FALSE(push({4, 10, 2000, 0, 0, 2, filled(1024, 0)}));
  ASSERT_FALSE(push({4, 10, 1999, 1024, 1, 2, filled(976, 0)}));
  EXPECT_TRUE(log->contains(Level::Warn, log_target::kMessageReassembler,
                            "Fragment group mismatch for stream_id=4, timestamp=10"));
  EXPECT_EQ(r.open_groups(), 1u);
  clock.t += 5100ms;
  r.expire_groups();
  EXPECT_EQ(r.open_groups(), 0u);
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kMessageReassembler,
                            "Fragment group timeout: stream_id=4, timestamp=10, received=1/2"));
}

// Completion forgets the group, so a late copy of index 0 cannot be recognised as a duplicate. It
// opens a new group under the same key, which stays at 1/3 until it expires.
TEST_F(ReassemblerTest, DuplicateAfterCompletionStartsAGroupThatExpires) {
  ASSERT_FALSE(push({5, 20, 2058, 0, 0, 3, filled(1024, 0)}));
  ASSERT_FALSE(push({5, 20, 2058, 1024, 1, 3, filled(1024, 0)}));
  ASSERT_TRUE(push({5, 20, 2058, 2048, 2, 3, filled(10, 0)}));
  EXPECT_FALSE(push({5, 20, 2058, 0, 0, 3, filled(1024, 0)}));
  clock.t += 6s;
  r.expire_groups();
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kMessageReassembler,
                            "Fragment group timeout: stream_id=5, timestamp=20, received=1/3"));
}

// Groups are created at 0 and 200 ms. At 5100 ms their ages are 5100 and 4900, so only the first
// goes; at 5200 the second is exactly 5000 old and stays, at 5201 it goes.
TEST_F(ReassemblerTest, ExpiryNeedsMoreThanTheGroupTimeout) {
  ASSERT_FALSE(push({6, 1, 2048, 0, 0, 2, filled(1024, 0)}));  // 5.1 s before the pass
  clock.t += 200ms;
  ASSERT_FALSE(push({6, 2, 2048, 0, 0, 2, filled(1024, 0)}));  // 4.9 s before the pass
  clock.t += 4900ms;
  r.expire_groups();
  EXPECT_EQ(r.open_groups(), 1u);
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler,
                                  "Fragment group timeout: stream_id=6, timestamp=1,"),
            1u);
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler, "timestamp=2,"), 0u);
  // Exactly the timeout is not "older than" it.
  clock.t += 100ms;
  r.expire_groups();
  EXPECT_EQ(r.open_groups(), 1u);
  clock.t += 1ms;
  r.expire_groups();
  EXPECT_EQ(r.open_groups(), 0u);
}

TEST_F(ReassemblerTest, OpenGroupsPerStreamAreBoundedOldestFirst) {
  // 64 incomplete messages of stream 8 (one created per millisecond), one of
  // stream 9.
  for (std::uint64_t ts = 0; ts < 64; ++ts) {
    ASSERT_FALSE(push({8, 1000 + ts, 1028, 0, 0, 2, filled(1024, 0)}));
    clock.t += 1ms;
  }
  ASSERT_FALSE(push({9, 5, 1028, 0, 0, 2, filled(1024, 0)}));
  EXPECT_EQ(r.open_groups(), 65u);
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler, "Fragment group timeout"), 0u);

  // The 65th message of stream 8 drops the oldest one of that stream only.
  ASSERT_FALSE(push({8, 1, 1028, 0, 0, 2, filled(1024, 0)}));
  // One out, one in: 64 groups of stream 8 and one of stream 9. The victim is the group created
  // first, not the lowest timestamp: 1000 goes although the new message has 1. Only 64 ms have
  // passed, so an eviction logs the same text as an expiry.
  EXPECT_EQ(r.open_groups(), 65u);
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kMessageReassembler,
                            "Fragment group timeout: stream_id=8, timestamp=1000, received=1/2"));
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler, "Fragment group timeout"), 1u);
  // The evicted message starts over; the newest still completes.
  EXPECT_FALSE(push({8, 1000, 1028, 1024, 1, 2, filled(4, 0)}));
  EXPECT_TRUE(push({8, 1063, 1028, 1024, 1, 2, filled(4, 0)}));
}

TEST_F(ReassemblerTest, HeldBytesStayUnderTheBudgetOldestGroupFirst) {
  // Room for four groups holding one 1024-byte fragment each (and for one
  // whole 4000-byte message).
  const std::size_t per_group = Reassembler::group_overhead(4) + 1024;
  // The spare 100 bytes cannot take another 1024-byte fragment, so the fifth one has to evict. A
  // group is charged its overhead plus the bytes received, not the 4000 announced.
  Reassembler small(clock.fn(), 4 * per_group + 100);
  for (std::uint16_t stream = 1; stream <= 4; ++stream) {
    ASSERT_FALSE(small.push(fragment_frame({stream, 10, 4000, 0, 0, 4, filled(1024, 0)})));
    clock.t += 1ms;
  }
  EXPECT_EQ(small.held_bytes(), 4 * per_group);
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler, "Fragment group timeout"), 0u);

  // A second fragment of stream 2's message needs 1024 more: the oldest
  // group (stream 1) goes, stream 2's own group is kept.
  ASSERT_FALSE(small.push(fragment_frame({2, 10, 4000, 1024, 1, 4, filled(1024, 0)})));
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kMessageReassembler,
                            "Fragment group timeout: stream_id=1, timestamp=10, received=1/4"));
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kMessageReassembler, "Fragment group timeout"), 1u);
  EXPECT_EQ(small.open_groups(), 3u);
  EXPECT_LE(small.held_bytes(), small.budget());

  // A flood of new groups never passes the budget, and what arrives last
  // still completes.
  for (std::uint64_t ts = 100; ts < 400; ++ts) {
    // The clock stands still in this loop, so these groups share one creation time. The last,
    // timestamp 399 on stream 399 % 7 = 0, must still survive for the loop below.
    ASSERT_FALSE(small.push(fragment_frame({static_cast<std::uint16_t>(ts % 7), ts, 4000, 0, 0, 4, filled(1024, 0)})));
    ASSERT_LE(small.held_bytes(), small.budget());
  }
  std::optional<ReassembledMessage> out;
  for (std::uint16_t i = 1; i < 4; ++i) {
    // Index 0 came with the flood; the last fragment carries 4000 - 3 * 1024 = 928 bytes. Room for
    // these must not come from the group being filled.
    out = small.push(fragment_frame({399 % 7, 399, 4000, i * 1024u, i, 4, filled(i < 3 ? 1024 : 928, 0)}));
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), 4000u);
}

TEST_F(ReassemblerTest, UnwantedStreamsAndDroppedStreamsHoldNothing) {
  const Reassembler::StreamFilter only_5 = [](std::uint16_t id) { return id == 5; };
  for (std::uint64_t ts = 0; ts < 100; ++ts) {
    ASSERT_FALSE(
        r.push(fragment_frame({static_cast<std::uint16_t>(ts), ts, 65536, 0, 0, 64, filled(1024, 0)}), only_5));
  }
  EXPECT_EQ(r.open_groups(), 1u);  // stream 5's only
  EXPECT_EQ(r.dropped_fragments(), 99u);
  // One fragment arrived, so 1024 bytes are charged beside the overhead for 64 fragments, not the
  // 65536 announced.
  EXPECT_EQ(r.held_bytes(), Reassembler::group_overhead(64) + 1024);
  // STREAM_DATA is not held, so it is not filtered here.
  EXPECT_TRUE(r.push(testing::data_frame(9, 1, filled(3, 0)), only_5));

  r.drop_stream(5);
  EXPECT_EQ(r.open_groups(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);
}

// Both ways out must give back the whole charge, overhead included; otherwise the count would
// creep up to the budget and evict groups with no need.
TEST_F(ReassemblerTest, HeldBytesReturnToZeroOnCompletionAndExpiry) {
  ASSERT_FALSE(push({1, 1, 1030, 0, 0, 2, filled(1024, 0)}));
  ASSERT_FALSE(push({2, 1, 1030, 0, 0, 2, filled(1024, 0)}));
  EXPECT_EQ(r.held_bytes(), 2 * (Reassembler::group_overhead(2) + 1024));
  ASSERT_TRUE(push({1, 1, 1030, 1024, 1, 2, filled(6, 0)}));
  EXPECT_EQ(r.held_bytes(), Reassembler::group_overhead(2) + 1024);
  clock.t += 6s;
  r.expire_groups();
  EXPECT_EQ(r.held_bytes(), 0u);
}

TEST_F(ReassemblerTest, StreamDataYieldsAtOnceBesideOpenGroups) {
  ASSERT_FALSE(push({2, 50, 2048, 0, 0, 2, filled(1024, 0)}));
  const Bytes data = filled(300, 9);
  auto out = r.push(testing::data_frame(2, 51, data));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, data);
  EXPECT_EQ(out->stream_id, 2);
  EXPECT_EQ(out->timestamp, 51u);
  // The group for timestamp 50 on the same stream is neither joined nor closed by the later whole
  // message.
  EXPECT_EQ(r.open_groups(), 1u);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(ReassemblerTest, MalformedFramesYieldNothing) {
  const Bytes good = testing::data_frame(2, 1, filled(4, 0));
  Bytes bad_version = good;
  bad_version[1] = 0x20;
  Bytes bad_header = testing::encode_frame(kivo_core::proto::msg::kStreamFragment, Bytes{0x01});  // truncated header
  Bytes bad_varint = testing::encode_frame(kivo_core::proto::msg::kStreamData, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes cases[] = {Bytes(good.begin(), good.begin() + 19), bad_version, bad_header, bad_varint,
                         testing::encode_frame(kivo_core::proto::msg::kGetResp, good)};
  for (const auto& frame : cases) EXPECT_FALSE(r.push(frame));
  EXPECT_EQ(r.open_groups(), 0u);
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
}  // namespace kivo_client::message
