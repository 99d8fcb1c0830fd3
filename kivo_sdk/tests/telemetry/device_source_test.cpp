// Reassembly of device event sub-records, what becomes of an event, the
// packets of the event stream and the device reporting switch.
#include "kivo_sdk/telemetry/device_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_rt/log.hpp"
#include "kivo_testing/rerun.hpp"
#include "support/device_telemetry_frames.hpp"

namespace kivo_sdk::telemetry {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_sdk::testing::event_packet;
using kivo_sdk::testing::event_packet_bytes;
using kivo_sdk::testing::sub_record;

// A record without the continuation flag opens an event, or is the whole event if its length fits
// into one record.
constexpr std::uint8_t kFirst = 0;
constexpr std::uint8_t kCont = kFlagContinuation;

TEST(SubRecordReassembler, EventsFromTheirSubRecords) {
  struct Step {
    std::uint16_t event_id;
    std::uint8_t seq;
    std::uint8_t flags;
    std::uint8_t node = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> events;  // (node, id) of each event, in order
    // Compared as a whole, so a counter that a row does not name must have stayed at zero.
    DropCounts drops;
  };
  // 0xFF03 takes two records here, 0xFF04 three and the others one. After 7 the slot expects 8, so
  // 9 is a gap and drops it, and the 10 that follows finds no slot and counts as an orphan. The
  // sequence is eight bits wide, so 0 follows 255. In "restart" the record with 5 replaces the
  // unfinished event begun at 1, and 6 completes it. Nodes have slots of their own, so
  // interleaving does not mix them.
  const Case cases[] = {
      {"two records", {{0xFF03, 7, kFirst}, {0xFF03, 8, kCont}}, {{0, 0xFF03}}, {}},
      {"sequence gap", {{0xFF03, 7, kFirst}, {0xFF03, 9, kCont}}, {}, {.seq_gap = 1}},
      {"gap drops the slot",
       {{0xFF03, 7, kFirst}, {0xFF03, 9, kCont}, {0xFF03, 10, kCont}},
       {},
       {.orphan_continuation = 1, .seq_gap = 1}},
      {"seq wraps", {{0xFF03, 255, kFirst}, {0xFF03, 0, kCont}}, {{0, 0xFF03}}, {}},
      {"three records", {{0xFF04, 1, kFirst}, {0xFF04, 2, kCont}, {0xFF04, 3, kCont}}, {{0, 0xFF04}}, {}},
      {"one record",
       {{0xFF01, 4, kFirst}, {0x0001, 5, kFirst}, {0xFF02, 6, kFirst}},
       {{0, 0xFF01}, {0, 0x0001}, {0, 0xFF02}},
       {}},
      {"unknown event", {{0x1234, 1, kFirst}}, {}, {.unknown_event = 1}},
      {"orphan continuation", {{0xFF03, 8, kCont}}, {}, {.orphan_continuation = 1}},
      {"restart",
       {{0xFF03, 1, kFirst}, {0xFF03, 5, kFirst}, {0xFF03, 6, kCont}},
       {{0, 0xFF03}},
       {.replaced_incomplete = 1}},
      {"two nodes interleaved",
       {{0xFF03, 1, kFirst, 3}, {0xFF03, 9, kFirst, 4}, {0xFF03, 2, kCont, 3}, {0xFF03, 10, kCont, 4}},
       {{3, 0xFF03}, {4, 0xFF03}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubRecordReassembler r;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> got;
    for (const Step& s : c.steps) {
      // An event comes back from the push that completes it; the earlier pushes return nothing.
      if (auto e = r.push(sub_record(s.event_id, s.seq, s.flags, s.node))) got.emplace_back(e->node_id, e->event_id);
    }
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(r.drops(), c.drops);
    // No row may leave a half-filled slot behind, including those that end in a gap.
    EXPECT_EQ(r.partial_slots(), 0u);
  }
}

TEST(SubRecordReassembler, PayloadAndFieldsComeFromTheFirstRecord) {
  SubRecordReassembler r;
  // Flags, time 1234 and 9 active minutes belong to the first record. The continuation below
  // carries 5678 and 10, which must not replace them.
  EXPECT_FALSE(r.push(sub_record(0xFF03, 7, kFlagImportant | kFlagLocalOnly, 2, 0x10, 1234, 9)));
  EXPECT_EQ(r.partial_slots(), 1u);
  auto e = r.push(sub_record(0xFF03, 8, kCont, 2, 0x40, 5678, 10));
  ASSERT_TRUE(e);
  std::vector<std::uint8_t> want;
  // The first record supplies 12 payload bytes, counting up from 0x10. The event is 20 bytes long,
  // so the continuation adds 8 and its remaining bytes are cut off.
  for (int i = 0; i < 12; ++i) want.push_back(static_cast<std::uint8_t>(0x10 + i));
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(0x40 + i));  // the rest is padding
  EXPECT_EQ(e->payload, want);
  EXPECT_EQ(e->ts_ms, 1234u);
  EXPECT_EQ(e->active_min, 9u);
  EXPECT_EQ(e->seq, 7);
  EXPECT_EQ(e->node_id, 2);
  EXPECT_TRUE(e->important);
  EXPECT_TRUE(e->local_only);
  EXPECT_EQ(event_lengths().at(0xFF03), 20u);
}

// Node 5, sequence number 9 and the 12-byte payload come back in the expected log lines below, so
// changing them here means changing those texts too.
AssembledEvent event(std::uint16_t id, std::uint64_t ts, bool local_only, bool important = false) {
  AssembledEvent e;
  e.payload.assign(12, 0);
  e.ts_ms = ts;
  e.active_min = 3;
  e.event_id = id;
  e.node_id = 5;
  e.seq = 9;
  e.local_only = local_only;
  e.important = important;
  return e;
}

TEST(DeviceEventReport, ReportedLoggedOrNeither) {
  // The value for an unsynced clock must not go out as a time. It turns into an empty optional,
  // which is null in the JSON, while an ordinary value such as 77 is kept.
  const DeviceSelftest unsynced = selftest_record(event(0xFF01, SubRecord::TS_UNSYNCED, false, true));
  EXPECT_EQ(unsynced.occurred_at_ms, std::nullopt);
  // The event id is written in decimal: 0xFF01 is 65281. The keys are in sorted order, as
  // nlohmann::json stores them.
  EXPECT_EQ(nlohmann::json(unsynced).dump(),
            R"({"active_min":3,"data_len":12,"event_id":65281,"important":true,"node_id":5,"occurred_at_ms":null})");
  EXPECT_EQ(selftest_record(event(0xFF01, 77, false)).occurred_at_ms, std::optional<std::uint64_t>(77));

  struct Case {
    AssembledEvent e;
    bool reporting;
    bool reported;
    const char* line;  // the debug line, or none
  };
  // A local-only event stays here even with reporting on, and with reporting off nothing goes out;
  // both cases leave a debug line. Id 0x0001 with reporting on is neither reported nor logged. The
  // last flag in the line shows local_only, not whether reporting was off.
  const Case cases[] = {
      {event(0xFF01, 1, false), true, true, nullptr},
      {event(0xFF02, 1, true), true, false,
       "[telemetry] 设备事件不上报 node=5 id=0xFF02 seq=9 12 字节 重要=false 合成=true"},
      {event(0xFF01, 1, false, true), false, false,
       "[telemetry] 设备事件不上报 node=5 id=0xFF01 seq=9 12 字节 重要=true 合成=false"},
      {event(0x0001, 1, false), true, false, nullptr},
      {event(0x0001, 1, false), false, false,
       "[telemetry] 设备事件不上报 node=5 id=0x0001 seq=9 12 字节 重要=false 合成=false"},
  };
  for (const Case& c : cases) {
    ScopedCapture cap(Level::Trace);
    EXPECT_EQ(report_event(c.e, "SNEV", c.reporting), c.reported) << c.e.event_id;
    if (c.line) {
      EXPECT_TRUE(cap->contains(Level::Debug, kDeviceTarget, c.line)) << c.line;
    }
    // The capture starts at Trace, so an extra line at a lower level than Debug would be noticed
    // too.
    EXPECT_EQ(cap->lines().size(), c.line ? 1u : 0u) << c.e.event_id;
  }
}

TEST(DeviceEventStream, BrokenPacketsAreDroppedWithTheirWarning) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    const char* warning;
  };
  // The first two rows have a valid outer length and fail on the size of the content; zero bytes
  // are refused although 0 is a multiple of 32. The others fail earlier: 0x40 promises 64 bytes
  // where 3 follow, the five-byte varint promises 2^32 - 1, and eleven bytes that all say "more
  // follows" exceed the ten a 64-bit varint can take.
  const Case cases[] = {
      {"33 bytes", event_packet_bytes(std::vector<std::uint8_t>(33, 1)),
       "[telemetry] 设备埋点事件流一包 33 字节, 不是 32 的整数倍, 整包丢弃"},
      {"empty", event_packet_bytes({}), "[telemetry] 设备埋点事件流一包 0 字节, 不是 32 的整数倍, 整包丢弃"},
      {"length beyond the packet", {0x40, 1, 2, 3}, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"},
      {"length of 2^32 - 1",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"},
      {"broken varint",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"},
      {"nothing", {}, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture cap(Level::Trace);
    EventStream s("SNPK");
    s.on_packet(c.packet);
    EXPECT_TRUE(cap->contains(Level::Warn, kDeviceTarget, c.warning));
    EXPECT_EQ(cap->lines().size(), 1u);
    // The whole packet is dropped before its records are counted, so the 32 good-sized bytes at
    // the start of the 33 do not count either.
    EXPECT_EQ(s.received(), 0u);
  }
}

TEST(DeviceEventStream, CountsLagAndTheEndLine) {
  ScopedCapture cap(Level::Trace);
  EventStream s("SNLAG");
  s.on_end();
  EXPECT_TRUE(cap->contains(Level::Debug, kDeviceTarget,
                            "[telemetry] 设备埋点流结束, 收 0 条报 0 条 丢 DropCounts { orphan_continuation: 0, "
                            "seq_gap: 0, replaced_incomplete: 0, unknown_event: 0, lagged_partial: 0 }"));

  // One packet: a whole event, two started ones and an unknown id.
  s.on_packet(event_packet({sub_record(0xFF01, 1, kFirst), sub_record(0xFF03, 2, kFirst, 1),
                            sub_record(0xFF04, 3, kFirst, 2), sub_record(0x1234, 4, kFirst)}));
  // Received counts sub-records, not events, and includes the one with an unknown id.
  EXPECT_EQ(s.received(), 4u);
  EXPECT_EQ(s.reassembler().partial_slots(), 2u);
  // The lag is given in packets, but lagged_partial counts the slots that were cleared: 2 here,
  // not 7.
  s.on_lag(7);
  EXPECT_TRUE(
      cap->contains(Level::Warn, kDeviceTarget, "[telemetry] 埋点事件流落后丢 7 包, 清掉 2 个未凑满的槽后继续"));
  EXPECT_EQ(s.reassembler().partial_slots(), 0u);
  // Sequence number 3 on node 1 would have completed the event begun with 2. Its slot went with
  // the lag, so the record is an orphan, and the totals become 4 + 1 = 5 received and 1 reported.
  s.on_packet(event_packet({sub_record(0xFF03, 3, kCont, 1)}));
  s.on_end();
  EXPECT_TRUE(cap->contains(Level::Debug, kDeviceTarget,
                            "[telemetry] 设备埋点流结束, 收 5 条报 1 条 丢 DropCounts { orphan_continuation: 1, "
                            "seq_gap: 0, replaced_incomplete: 0, unknown_event: 1, lagged_partial: 2 }"));
}

// Read at each use: this child changes the variables between the calls.
TEST(DeviceReportingSwitch, OnUnlessDisabledAndReadAtEachUse) {
  // The loop below changes the environment of the whole process, so it runs in a child where no
  // other test can be affected.
  if (!kivo_testing::in_child_with_env({"KIVO_DEVICE_TELEMETRY_DISABLE", "KIVO_DEVICE_TELEMETRY_FORCE"})) return;
  struct Case {
    const char* disable;
    const char* force;
    bool enabled;
  };
  // "1" and "true" in any of the tried cases switch reporting off, while "0" and "yes" do not. The
  // force variable changes the outcome in none of the rows.
  for (const Case c :
       {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{"TRUE", "1", false}, Case{"0", "1", true},
        Case{"yes", nullptr, true}, Case{nullptr, "0", true}, Case{"true", "true", false}, Case{nullptr, "1", true}}) {
    for (auto [name, value] :
         {std::pair{"KIVO_DEVICE_TELEMETRY_DISABLE", c.disable}, std::pair{"KIVO_DEVICE_TELEMETRY_FORCE", c.force}}) {
      // The last argument overwrites the value left by the previous row. A null has to unset the
      // variable for the same reason, or the earlier value would carry over.
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    EXPECT_EQ(reporting_enabled(), c.enabled) << (c.disable ? c.disable : "-") << " " << (c.force ? c.force : "-");
  }
}

}  // namespace
}  // namespace kivo_sdk::telemetry
