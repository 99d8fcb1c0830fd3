// Stream statistics: sequence observation (steps, wrap-around, duplicates,
// reordering), the registry's records and device totals, the rate step and
// the leading varint, and the registry under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::stream_stats {
namespace {

// The defaulted comparison lets a test check all four counters in one expectation. The field order
// matters, as the tables and counts_of fill it by position: received, missed, duplicates,
// reordered.
struct Counts {
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(const StreamStats& s) { return {s.received(), s.missed(), s.duplicates(), s.reordered()}; }

// Lets GoogleTest print readable counters when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{received " << c.received << ", missed " << c.missed << ", duplicates " << c.duplicates
            << ", reordered " << c.reordered << "}";
}

// The numbers are 32 bits wide although only the low 16 count, so a case can show that the upper
// bits are dropped. The last field is the sequence number expected to be remembered at the end.
struct SeqCase {
  const char* name;
  std::uint16_t step;
  std::vector<std::uint32_t> seqs;
  Counts want;
  std::optional<std::uint16_t> last;
};

TEST(StreamStats, ObserveSeq) {
  // Distances are taken modulo 65536: from 65535 to 2 is 3 steps, so 2 were missed. A distance of
  // 0x8000 or more counts as going back. With a larger step the distance is divided, rounding
  // down: 3 to 9 at step 3 is two steps, one missed, while 0 to 4 is one step and none missed. In
  // 10, 12, 11 the late 11 takes back the miss that 12 caused, and 12 stays the last number; in
  // 10, 9 there is no miss to take back, so the count stays at 0.
  const std::vector<SeqCase> cases = {
      {"one gap", 1, {1, 2, 3, 5}, {4, 1, 0, 0}, 5},
      {"duplicate", 1, {7, 7}, {2, 0, 1, 0}, 7},
      {"gap then the late one", 1, {10, 12, 11}, {3, 0, 0, 1}, 12},
      {"in order after a late one", 1, {10, 12, 11, 13}, {4, 0, 0, 1}, 13},
      {"backwards with nothing missed", 1, {10, 9}, {2, 0, 0, 1}, 10},
      {"wraps from 65535 to 0", 1, {65534, 65535, 0, 1}, {4, 0, 0, 0}, 1},
      {"gap across the wrap", 1, {65535, 2}, {2, 2, 0, 0}, 2},
      {"only the low 16 bits count", 1, {0x1FFFF, 0x20000}, {2, 0, 0, 0}, 0},
      {"step 3 in order", 3, {0, 3, 6}, {3, 0, 0, 0}, 6},
      {"step 3 two steps", 3, {0, 3, 9}, {3, 1, 0, 0}, 9},
      {"step 3 not a multiple", 3, {0, 4}, {2, 0, 0, 0}, 4},
      {"step 3 across the wrap", 3, {65534, 1, 7}, {3, 1, 0, 0}, 7},
      {"step 0 is step 1", 0, {1, 2, 4}, {3, 1, 0, 0}, 4},
      {"half the range back is reordered", 1, {0x8000, 0}, {2, 0, 0, 1}, 0x8000},
      {"just under half ahead is a gap", 1, {0, 0x7FFF}, {2, 0x7FFE, 0, 0}, 0x7FFF},
      {"duplicate after a gap", 1, {1, 3, 3}, {3, 1, 1, 0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamStats s;
    s.set_expected_step(c.step);
    for (const auto seq : c.seqs) s.observe_seq(seq);
    EXPECT_EQ(counts_of(s), c.want);
    EXPECT_EQ(s.last_seq(), c.last);
  }
}

TEST(StreamStats, FirstMessageAfterAResetCountsOnlyAsReceived) {
  StreamStats s;
  s.observe_seq(1);
  s.reset_seq();
  s.observe_seq(50);  // after a lag
  // Changing the step also forgets the last number. Otherwise 50 to 100 at step 2 would count 24
  // missed messages.
  s.set_expected_step(2);
  EXPECT_EQ(s.expected_step(), 2);
  s.observe_seq(100);  // after a rate change
  s.observe_seq(104);
  // Received are 1, 50, 100 and 104. Only the last pair is compared: a distance of 4 at step 2 is
  // two steps, so one was missed.
  EXPECT_EQ(counts_of(s), (Counts{4, 1, 0, 0}));
  // Step 0 is stored as 1, and this call clears the sequence like any other change of step.
  s.set_expected_step(0);
  EXPECT_EQ(s.expected_step(), 1);
  EXPECT_EQ(s.last_seq(), std::nullopt);
}

TEST(StreamStatsRegistry, RecordsByDeviceAndTopic) {
  StreamStatsRegistry r;
  auto imu = r.stats_for("glove-a", "imu/data");
  auto again = r.stats_for("glove-a", "imu/data");
  // The same pair gives the same shared record, so holders of earlier pointers see later updates.
  EXPECT_EQ(imu, again);
  EXPECT_NE(imu, r.stats_for("glove-b", "imu/data"));

  // A new subscription to the pair continues the counters but not the sequence.
  imu->observe_seq(1);
  imu->observe_seq(3);
  auto later = r.stats_for("glove-a", "imu/data");
  EXPECT_EQ(later->last_seq(), std::nullopt);
  // Going from 3 to 9 adds no misses because the lookup above cleared the sequence. The earlier
  // pointer sees this message too: three received, with the one miss from 1 to 3.
  later->observe_seq(9);
  EXPECT_EQ(counts_of(*imu), (Counts{3, 1, 0, 0}));

  // Acts on the existing record, so the pointer already held sees the new step and a cleared
  // sequence.
  r.set_rate_step("glove-a", "imu/data", 4);
  EXPECT_EQ(imu->expected_step(), 4);
  EXPECT_EQ(imu->last_seq(), std::nullopt);
  r.set_rate_step("glove-a", "imu/data", 0);
  EXPECT_EQ(imu->expected_step(), 1);
}

TEST(StreamStatsRegistry, OperationsOnAPairNeverSubscribedMakeItsRecord) {
  StreamStatsRegistry r;
  r.record_lagged("hand", "joint/states", 12);
  r.set_rate_step("hand", "tactile", 3);
  // The lookup finds the record made by the lag report, and neither the lag count nor the step set
  // below is lost by it.
  EXPECT_EQ(r.stats_for("hand", "joint/states")->lagged(), 12u);
  EXPECT_EQ(r.stats_for("hand", "tactile")->expected_step(), 3);
}

TEST(StreamStatsRegistry, DeviceTotalsSumOneDevicesRecords) {
  StreamStatsRegistry r;
  EXPECT_EQ(r.device_totals("glove"), DeviceStreamTotals{});
  auto a = r.stats_for("glove", "a");
  auto b = r.stats_for("glove", "b");
  // Device names must match exactly: neither a longer name with the same start nor one differing
  // in case may add to the totals of "glove".
  auto other = r.stats_for("glove2", "a");
  auto upper = r.stats_for("Glove", "a");
  for (std::uint32_t seq : {1u, 2u, 4u, 4u}) a->observe_seq(seq);
  for (std::uint32_t seq : {10u, 12u, 11u}) b->observe_seq(seq);
  r.record_lagged("glove", "b", 5);
  r.record_lagged("glove", "", 1);
  other->observe_seq(1);
  other->add_lagged(100);
  upper->add_lagged(1000);
  // Topic a gives 4 received, 1 missed and 1 duplicate; topic b gives 3 received and 1 reordered,
  // its miss taken back by the late 11. The lag is 5 + 1 = 6.
  EXPECT_EQ(r.device_totals("glove"), (DeviceStreamTotals{7, 1, 1, 1, 6}));
  EXPECT_EQ(r.device_totals("glove2"), (DeviceStreamTotals{1, 0, 0, 0, 100}));
  EXPECT_EQ(r.device_totals("glov"), DeviceStreamTotals{});
}

TEST(StreamStatsRegistry, ProcessWideOperationsShareOneRegistry) {
  // The registry outlives the test: a name of its own for each run.
  static int run = 0;
  // The counter keeps names distinct when the tests are repeated within one process, as old counts
  // would otherwise be added to the totals.
  const std::string device = "process-wide-test-device-" + std::to_string(run++);
  auto s = stream_stats_for(device, "imu");
  set_stream_rate_stat(device, "imu", 2);
  record_lagged_messages(device, "imu", 3);
  s->observe_seq(0);
  // From 0 to 6 at step 2 is three steps, so two messages were missed.
  s->observe_seq(6);
  // The free functions and global() must reach the same record. This lookup clears the sequence
  // but leaves the counters for the check below.
  EXPECT_EQ(s, StreamStatsRegistry::global().stats_for(device, "imu"));
  EXPECT_EQ(device_stream_totals(device), (DeviceStreamTotals{2, 2, 0, 0, 3}));
}

// Forwarders, lag reporters and the comm-diag poll all at once: every
// counted message shows up in the totals.
TEST(StreamStatsRegistry, ManyThreadsAtOnce) {
  StreamStatsRegistry r;
  constexpr int kThreads = 8;
  constexpr std::uint32_t kMessages = 2000;
  // Holds the threads back until all have been created, so that their work overlaps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // The eight threads share four records, two threads on each: t and t + 4 get the same device
      // and topic. Even topics belong to dev0 and odd ones to dev1.
      const std::string device = "dev" + std::to_string(t % 2);
      const std::string topic = "topic" + std::to_string(t % 4);
      for (std::uint32_t i = 0; i < kMessages; ++i) {
        // Two threads per record interleave their numbers; counts of the
        // kinds vary, the received total does not.
        r.stats_for(device, topic)->observe_seq(i);
        if (i % 100 == 0) r.record_lagged(device, topic, 1);
        // Uses topics of its own that receive no messages, so new records are made during the run
        // without changing the expected sums. The largest i here is 1750, which fits in 16 bits.
        if (i % 250 == 0) r.set_rate_step(device, "topic-rate" + std::to_string(i % 3), static_cast<std::uint16_t>(i));
        if (i % 50 == 0) (void)r.device_totals(device);
      }
    });
  }
  go.store(true);
  // The totals are read only after every thread has finished, so no update is still under way.
  for (auto& th : threads) th.join();
  const auto dev0 = r.device_totals("dev0");
  const auto dev1 = r.device_totals("dev1");
  EXPECT_EQ(dev0.received + dev1.received, std::uint64_t{kThreads} * kMessages);
  // Each thread reports a lag at i = 0, 100, ..., 1900, which is 20 times, so the eight threads
  // add up to 160.
  EXPECT_EQ(dev0.lagged + dev1.lagged, std::uint64_t{kThreads} * (kMessages / 100));
}

TEST(RateDecimation, RoundsTheRatioHalvesUp) {
  struct Case {
    std::uint16_t native, requested, step;
  };
  // 1000 / 400 = 2.5 goes up to 3, while 100 / 67 is just below 1.5 and gives 1 and 100 / 66 is
  // just above and gives 2. A zero on either side gives step 1. 65535 / 2 rounds to 32768, which
  // still fits in 16 bits.
  const std::vector<Case> cases = {
      {1000, 300, 3}, {1000, 400, 3},    {1000, 1000, 1},   {1000, 0, 1},  {0, 50, 1},   {100, 0, 1},
      {100, 30, 3},   {100, 40, 3},      {100, 60, 2},      {100, 101, 1}, {100, 99, 1}, {100, 67, 1},
      {100, 66, 2},   {65535, 1, 65535}, {65535, 2, 32768}, {1, 0, 1},     {3, 2, 2},    {5, 2, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate_decimation(c.native, c.requested), c.step) << c.native << " Hz -> " << c.requested << " Hz";
  }
}

TEST(ReadLeadingVarint, Limits) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<LeadingVarint> want;
  };
  // The second number of a result is how many bytes the varint took, so bytes after it are left
  // alone. The limit is 32 bits in at most five bytes: a fifth byte of 0x0F fills the top four
  // bits, 0x10 would set bit 32, and a sixth byte is refused whatever the value. Four 0x80 bytes
  // followed by 1 put that 1 at bit 28.
  const std::vector<Case> cases = {
      {{0xAC, 0x02}, LeadingVarint{300, 2}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, LeadingVarint{4294967295u, 5}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt},
      {{0x80}, std::nullopt},
      {{}, std::nullopt},
      {{0x00}, LeadingVarint{0, 1}},
      {{0x7F, 0xFF, 0xFF}, LeadingVarint{127, 1}},
      {{0x80, 0x80, 0x80, 0x80, 0x01}, LeadingVarint{1u << 28, 5}},
      {{0x80, 0x01, 0x99}, LeadingVarint{128, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_leading_varint(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kivo_sdk::stream_stats
