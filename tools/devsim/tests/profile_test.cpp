/*
 * Checks how profiles, found by name or parsed from JSON text, become nodes, resources, encoded
 * values and stream settings, and which documents are refused. The profile tests look resources up
 * by their full path and decode the stored bytes with the record type of their schema. The value
 * tests call the message builders directly, without a profile, and read the result back through a
 * decoder or the counter reader. No state is shared between the tests, so they can run in any
 * order.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/codec/rzcobs.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_devsim {
namespace {

// The paths are a sample that must be present; a profile may hold more without failing here.
TEST(ProfileTest, ShippedProfilesLoad) {
  struct Case {
    const char* name;
    std::uint8_t device_class;
    std::vector<const char*> paths;
  };
  const Case cases[] = {
      {"example", 254, {"test_sub", "hw_version", "rate/capabilities", "rate/request"}},
      {"glove",
       1,
       {"hw_version", "hand_side", "emf_raw_data", "imu_raw/palm", "tactile", "tactile_zones", "emf_calib_data",
        "rate/request", "telemetry/capability", "telemetry/events"}},
      {"glove_calibration",
       1,
       {"hand_side", "emf_raw_data", "tactile", "hand_joint_angles", "emf_poses", "imu_raw/palm", "rate/request"}},
      {"hand2",
       2,
       {"comm_diag/hand", "mit_params", "effort_limit", "realtime_stream", "joint_command", "fingertip/thumb/data",
        "thumb/S1/motor_enable", "pinky/tactile/tactile_state", "hms_codes", "telemetry/capability", "telemetry/events",
        "ip_address", "data_port", "reboot", "fingertip/info_req", "fingertip/info_chunk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = find_profile(c.name);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->device_class, c.device_class);
    // The same limit that makes the parser refuse a serial number of 17 characters in
    // RefusesBrokenDocuments.
    EXPECT_LE(p->serial_number.size(), 16u);
    // EXPECT and not ASSERT, so that one run lists every path that is absent.
    for (const char* path : c.paths) EXPECT_NE(p->resource(path), nullptr) << path;
  }
}

// An installed program finds the profiles installed beside it, from wherever
// it is started; a program without them (the build tree's) the source tree's.
TEST(ProfileTest, InstalledProfilesAreFoundBesideTheProgram) {
  const kivo_testing::TempDir prefix("kivo_devsim_prefix_");
  std::filesystem::create_directories(prefix / "bin");
  const auto program = prefix / "bin/kivo-devsim";
  // An empty program path leads to the source tree's folder, which then serves as the reference
  // for the fallback checks.
  const auto source_tree = profile_dir_beside({});
  EXPECT_TRUE(std::filesystem::exists(source_tree / "glove.json")) << source_tree;
  // Has to come before the share folder is created: up to then the prefix offers nothing and the
  // lookup falls back.
  EXPECT_EQ(profile_dir_beside(program), source_tree);

  std::filesystem::create_directories(prefix / "share/kivo-devsim/profiles");
  // From prefix/bin/kivo-devsim the lookup goes to prefix/share. The program file itself is never
  // created, so its path alone decides.
  EXPECT_EQ(profile_dir_beside(program), prefix / "share/kivo-devsim/profiles");
  // One folder deeper, the same step would end at prefix/bin/share, which does not exist, so the
  // fallback applies although the prefix now has profiles.
  EXPECT_EQ(profile_dir_beside(prefix / "bin/tools/kivo-devsim"), source_tree);
}

TEST(ProfileTest, ValuesAreEncodedForTheirSchema) {
  auto p = find_profile("hand2");
  ASSERT_TRUE(p.ok()) << p.error();
  const auto* mit = p->resource("mit_params");
  ASSERT_NE(mit, nullptr);
  // The resource stores encoded bytes and not the JSON text, so the value has to decode as the
  // schema's record.
  auto decoded = kivo_core::codec::decode_postcard<kivo_core::schemas::MitParams>(mit->value);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->joints.size(), 20u);
  // Without a value the schema's default is stored.
  const auto* diag = p->resource("comm_diag/hand");
  ASSERT_NE(diag, nullptr);
  EXPECT_TRUE(kivo_core::codec::decode_postcard<kivo_core::schemas::HandCommunicationDiagnostics>(diag->value).ok());
  EXPECT_EQ(p->resource("thumb/S2/od/action_set_constant")->value, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ProfileTest, RefusesBrokenDocuments) {
  // Ends in a comma, so that a case adds just one more key and the closing brace, and that key is
  // the only thing wrong.
  const std::string ok_head = R"("serial_number": "SN1", "device_type": 254, )";
  struct Case {
    std::string doc;
    std::string error_part;
  };
  // The limits are tried one step over: a serial number of 17 characters against 16, and a path of
  // 33 against 32. The device class 3 fails because the low byte of device type 254 is 254.
  const Case cases[] = {
      {"[]", "not a JSON object"},
      {R"({"device_type": 254})", "serial_number"},
      {R"({"serial_number": "12345678901234567", "device_type": 1})", "serial_number"},
      {"{" + ok_head + R"("device_class": 3})", "low byte"},
      {"{" + ok_head + R"("resources": [{"path": "a", "node": "nowhere"}]})", "not in the node list"},
      {"{" + ok_head + R"("resources": [{"path": "a"}, {"path": "a"}]})", "declared twice"},
      {"{" + ok_head + R"("resources": [{"path": "a", "access": ["fly"]}]})", "unknown access word"},
      {"{" + ok_head + R"("resources": [{"path": "a", "schema_id": "0x11B", "value": {"major": 1}}]})", "value"},
      {"{" + ok_head + R"("resources": [{"path": "012345678901234567890123456789012"}]})", "longer than 32"},
      {"{" + ok_head + R"("nodes": [{"id": 1, "path": "a"}, {"id": 1, "path": "b"}]})", "used twice"},
      {"{" + ok_head + R"("colour": "red"})", "unknown key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto p = parse_profile(c.doc);
    ASSERT_FALSE(p.ok());
    // Matches a part of the message only, so the wording around it can change.
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
  }
}

TEST(ProfileTest, NodesAndResourcePathsJoinLikeTheClient) {
  // One resource entry that lists two nodes becomes two resources, one under the root and one
  // under thumb/S1. The empty node name stands for the root, which the document does not declare.
  auto p = parse_profile(R"({"serial_number": "SN", "device_type": 2,
      "nodes": [{"id": 7, "path": "thumb/S1"}],
      "resources": [{"path": "motor_enable", "access": ["exec"], "node": ["", "thumb/S1"]}]})");
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->nodes.size(), 2u);  // the root node is added
  EXPECT_EQ(p->nodes[0].node_id, 0);
  EXPECT_NE(p->resource("motor_enable"), nullptr);
  EXPECT_NE(p->resource("thumb/S1/motor_enable"), nullptr);
  // The leading slash of the result is dropped, but a doubled slash in the middle stays.
  EXPECT_EQ(full_path("/left/", "/x"), "left//x");
  EXPECT_EQ(full_path("", "/x"), "x");
}

TEST(ValuesTest, CounterPatternCarriesItsCounter) {
  const auto m = counter_message(300, 40);
  ASSERT_EQ(m.size(), 40u);
  EXPECT_EQ(message_counter(m), 300u);
  EXPECT_TRUE(counter_pattern_intact(m));
  auto broken = m;
  // Byte 10 lies well behind the two bytes that the counter 300 takes as a varint, so this shows
  // that the filler is checked too.
  broken[10] ^= 1;
  EXPECT_FALSE(counter_pattern_intact(broken));
  // Never shorter than the counter itself.
  EXPECT_EQ(counter_message(1u << 30, 0).size(), 5u);
}

TEST(ValuesTest, RecordPatternStampsHeaderAndFillsData) {
  const auto m = record_message(0x100, DataFormat::Postcard, 7, 123456, 3000);
  // The size asked for is a minimum; the encoded record may come out larger.
  EXPECT_GE(m.size(), 3000u);
  auto rec = kivo_core::codec::decode_postcard<kivo_core::schemas::TactileFrame>(m);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->header.seq, 7u);
  EXPECT_EQ(rec->header.timestamp_us, 123456u);
  EXPECT_EQ(message_counter(m), 7u);  // the hub's sequence reader sees the counter first
  // The data is a ramp that moves on with the counter, at the same size.
  using kivo_core::schemas::EmfRawData;
  const auto emf =
      kivo_core::codec::decode_postcard<EmfRawData>(record_message(0x104, DataFormat::Postcard, 7, 0, 256));
  const auto emf_next =
      kivo_core::codec::decode_postcard<EmfRawData>(record_message(0x104, DataFormat::Postcard, 8, 0, 256));
  ASSERT_TRUE(emf.ok() && emf_next.ok());
  ASSERT_EQ(emf->data.size(), emf_next->data.size());
  ASSERT_GE(emf->data.size(), 2u);
  // Element i holds counter + 1 + i: counter 7 gives 8, 9 and so on, counter 8 starts at 9.
  // Element 1 of one message therefore equals element 0 of the next.
  EXPECT_EQ(emf->data[0], 8.0f);
  EXPECT_EQ(emf_next->data[0], 9.0f);
  EXPECT_EQ(emf->data[1], emf_next->data[0]);
  // A schema without a record type falls back to the counter pattern.
  EXPECT_EQ(message_counter(record_message(0, DataFormat::Postcard, 9, 0, 8)), 9u);
}

// The hand's realtime stream replays 20 joints in joint order whose error
// codes follow a script: joint 4 (node 6) 0, 0x1003, 0x1003, 0x0007, 0.
TEST(ProfileTest, Hand2RealtimeStreamReplaysScriptedErrorCodes) {
  auto p = find_profile("hand2");
  ASSERT_TRUE(p.ok()) << p.error();
  const auto* rt = p->resource("realtime_stream");
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(rt->stream.pattern, Pattern::Replay);
  ASSERT_TRUE(rt->stream.replay);
  ASSERT_EQ(rt->stream.replay->size(), 10u);
  std::vector<std::uint16_t> joint4;
  for (const auto& payload : *rt->stream.replay) {
    auto f = kivo_core::codec::decode_postcard<kivo_core::schemas::RealtimeStreamFrame>(payload);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->joints.size(), 20u);
    // The integer division skips every fifth node id: joint 3 is node 4, joint 4 is node 6 and
    // joint 19 is node 24.
    for (std::size_t j = 0; j < 20; ++j) EXPECT_EQ(f->joints[j].nid, j + j / 4 + 1);
    joint4.push_back(f->joints[4].error_code_current);
  }
  EXPECT_EQ(joint4, (std::vector<std::uint16_t>{0, 0x1003, 0x1003, 0x0007, 0, 0, 0, 0, 0, 0}));
  // A joint object takes its argument as four little-endian bytes.
  EXPECT_EQ(p->resource("thumb/S1/od/aux/set_origin_ctrl")->format, DataFormat::LeBytes);
}

TEST(ProfileTest, LogTopicsStreamDeviceLogFrames) {
  for (const char* name : {"glove", "hand2"}) {
    auto p = find_profile(name);
    ASSERT_TRUE(p.ok()) << name;
    const auto* log = p->resource("log");
    ASSERT_NE(log, nullptr) << name;
    EXPECT_EQ(log->stream.pattern, Pattern::DeviceLog) << name;
  }
  // timestamp_ms, the record length, then the framed record: format 0 with
  // the counter as its one u32 argument.
  const auto msg = device_log_message(0x01020304, 0x1122334455667788ull);
  // Must hold before the eight timestamp bytes and the two length bytes are read.
  ASSERT_GE(msg.size(), 10u);
  EXPECT_EQ(std::vector<std::uint8_t>(msg.begin(), msg.begin() + 8),
            (std::vector<std::uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  // The length has its low byte first and counts only the framed record, so the whole message is
  // 10 + n bytes.
  const std::size_t n = msg[8] | (msg[9] << 8);
  ASSERT_EQ(msg.size(), 10 + n);
  auto frame = kivo_core::codec::rzcobs_decode(std::span<const std::uint8_t>(msg).subspan(10));
  ASSERT_TRUE(frame.has_value());
  // rzCOBS decodes up to a group of seven, so zero padding may follow.
  ASSERT_GE(frame->size(), 6u);
  // Two bytes of format 0, then the counter 0x01020304 with its low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 6),
            (std::vector<std::uint8_t>{0, 0, 4, 3, 2, 1}));
  EXPECT_TRUE(std::all_of(frame->begin() + 6, frame->end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace kivo_devsim
