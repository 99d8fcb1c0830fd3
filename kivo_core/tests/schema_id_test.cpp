/*
 * Pins the numbering of the schema types. A table kept in the test maps each assigned id to its
 * name, and the name lookup, the dispatch from id to C++ type and the list of assigned ids are all
 * compared with it. Two tests sweep the whole 16-bit range, so a type that is added, dropped or
 * renumbered shows up even at an id nobody thought to sample. The last test turns to the records
 * themselves: their notation, schema names, default pose and field visitor.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "kivo_core/schema_id.hpp"

namespace kivo_core {
namespace {

// The assigned IDs and their type names, written out independently of the
// record declarations.
const std::map<SchemaId, std::string>& expected_names() {
  // clang-format off
  static const std::map<SchemaId, std::string> m = {
      {0x1, "u8"},
      {0x2, "u16"},
      {0x3, "u32"},
      {0x4, "u64"},
      {0x5, "i8"},
      {0x6, "i16"},
      {0x7, "i32"},
      {0x8, "i64"},
      {0x9, "f32"},
      {0xa, "f64"},
      {0xb, "bool"},
      {0xc, "String"},
      {0x11, "Vec<u8>"},
      {0x12, "Vec<u16>"},
      {0x13, "Vec<i16>"},
      {0x14, "Vec<f32>"},
      {0x15, "Vec<f64>"},
      {0x100, "TactileFrame"},
      {0x101, "TactileRawFrame"},
      {0x102, "TactileZones"},
      {0x103, "ZoneMap"},
      {0x104, "EmfRawData"},
      {0x105, "ImuData"},
      {0x106, "GloveMagnetometerData"},
      {0x10a, "EmfCalibrationData"},
      {0x10b, "DeviceLog"},
      {0x110, "MitParam"},
      {0x114, "Enc1CalibResult"},
      {0x115, "JointEntry"},
      {0x116, "JointState"},
      {0x117, "Enc2CalibResult"},
      {0x118, "MitParams"},
      {0x11a, "HandCommunicationDiagnostics"},
      {0x11b, "HwVersion"},
      {0x11c, "Enc1CalibResultVec"},
      {0x11f, "Enc2CalibResultVec"},
      {0x120, "FbMotionEntry"},
      {0x121, "FbMotionFrame"},
      {0x122, "RealtimeStreamEntry"},
      {0x123, "RealtimeStreamFrame"},
      {0x124, "FbTrackingEntry"},
      {0x125, "FbTrackingFrame"},
      {0x126, "FbDiagL2_0Entry"},
      {0x127, "FbDiagL2_0Frame"},
      {0x128, "FbDiagL2_1Entry"},
      {0x129, "FbDiagL2_1Frame"},
      {0x12a, "FbDiagL2_2Entry"},
      {0x12b, "FbDiagL2_2Frame"},
      {0x12c, "FbDiagL2_3Entry"},
      {0x12d, "FbDiagL2_3Frame"},
      {0x12e, "FbDiagL3_0Entry"},
      {0x12f, "FbDiagL3_0Frame"},
      {0x130, "FbDiagL3_1Entry"},
      {0x131, "FbDiagL3_1Frame"},
      {0x132, "FbDiagL3_2Entry"},
      {0x133, "FbDiagL3_2Frame"},
      {0x134, "VofaEntry10"},
      {0x135, "VofaFrame10"},
      {0x136, "VofaEntry16"},
      {0x137, "VofaFrame16"},
      {0x138, "VofaEntry20"},
      {0x139, "VofaFrame20"},
      {0x13a, "JointCommand"},
      {0x13b, "JointCommandFrame"},
      {0x13c, "PositionCmd"},
      {0x13d, "PositionCmdFrame"},
      {0x13e, "VelocityCmd"},
      {0x13f, "VelocityCmdFrame"},
      {0x140, "TorqueCmd"},
      {0x141, "TorqueCmdFrame"},
      {0x142, "CurrentCmd"},
      {0x143, "CurrentCmdFrame"},
      {0x144, "EffortLimitVec"},
      {0x145, "ControlModeVec"},
      {0x146, "ErrorStatus"},
      {0x147, "ErrorLog"},
      {0x148, "ErrorLogEntry"},
      {0x149, "JointStateEntry"},
      {0x14a, "JointStateFrame"},
      {0x14b, "JointDiagnosticsEntry"},
      {0x14c, "JointDiagnosticsFrame"},
      {0x14d, "FactoryEntryInfo"},
      {0x14e, "FingertipSensorInfo"},
      {0x14f, "FingertipSensorData"},
      {0x150, "FingertipInfoReq"},
      {0x151, "FingertipInfoChunk"},
      {0x152, "Hand2CommSummary"},
      {0x153, "UpgradeCount"},
      {0x154, "EmfSpatialCalibrationData"},
      {0x155, "EmfFrequencyPoints"},
      {0x156, "JointCalibReq"},
      {0x157, "JointCalibChunk"},
      {0x158, "SubRecord"},
      {0x159, "FaultEdge"},
      {0x15a, "HmsCodesFrame"},
      {0x211, "HandJointStates"},
      {0x212, "HandJointCommand"},
      {0x215, "TactileGloveStatus"},
      {0x220, "TactileGloveFrame"},
      {0x221, "TactileGloveDiagnostics"},
      {0x222, "TactileGloveDeviceInfo"},
      {0x223, "RateCapabilities"},
      {0x224, "RateRequest"},
      {0x225, "ProductionInfo"},
      {0x226, "JointCpuLoadIsrPct"},
      {0x227, "HmsErrorInject"},
      {0x228, "HmsErrorHistory"},
      {0x229, "HmsErrorClear"},
      {0x22a, "LoadSpectrumSnapshotReq"},
      {0x22b, "LoadSpectrumSnapshotChunk"},
      {0x22c, "LoadSpectrumSnapshotHead"},
      {0x8001, "EmfPoseArray"},
      {0x8002, "EmfPose"},
      {0x8003, "FingertipPoses"},
      {0x8004, "FrameTransforms"},
      {0x8005, "HandJointAngles"},
      {0x8006, "HandSkeleton"},
      {0x8007, "PointCloud"},
      {0x8008, "FusedHandJointAngles"},
      {0x8101, "TactileBinary"},
      {0x8102, "TactileResidual"},
      {0x9001, "ExampleOutput"}

  };
  // clang-format on
  return m;
}

TEST(SchemaId, NamesOfAllValues) {
  // A map silently drops a second entry with the same key, so the size check catches an id listed
  // twice.
  ASSERT_EQ(expected_names().size(), 122u);
  // 0 has a text of its own, distinct from the one for unassigned ids, so the loop starts at 1.
  EXPECT_EQ(schema_type_name(0), "INVALID");
  // The counter is wider than 16 bits; a 16-bit one would wrap from 0xffff to 0 and never end the
  // loop.
  for (std::uint32_t v = 1; v <= 0xffff; ++v) {
    auto id = static_cast<SchemaId>(v);
    auto it = expected_names().find(id);
    EXPECT_EQ(schema_type_name(id), it == expected_names().end() ? "Unknown" : it->second) << std::hex << v;
  }
}

TEST(SchemaId, UnassignedSamplesReadUnknown) {
  // Apart from 0xffff, the end of the range, each sample sits right beside an assigned id: 0xd
  // follows 0xc, 0x10 precedes 0x11, and 0x9000 and 0x9002 enclose 0x9001. A range check that is
  // off by one therefore fails here with a short list of ids.
  for (SchemaId id : {0xd, 0x10, 0x16, 0x107, 0x15b, 0x213, 0x8000, 0x8009, 0x8100, 0x9000, 0x9002, 0xffff}) {
    EXPECT_EQ(schema_type_name(id), "Unknown") << std::hex << id;
  }
  EXPECT_EQ(schema_type_name(0x11a), "HandCommunicationDiagnostics");
  EXPECT_EQ(schema_type_name(0x158), "SubRecord");
}

// Every value dispatches to a type whose own ID is that value, or to nothing
// for unassigned values; payload dispatch leaves out exactly the three
// hand-written records.
TEST(SchemaId, DispatchReachesTypeOfThatId) {
  std::size_t schema_types = 0, payload_types = 0;
  for (std::uint32_t v = 0; v <= 0xffff; ++v) {
    auto id = static_cast<SchemaId>(v);
    // No assigned id is 0, so seen keeps this value unless the callback ran with a real type.
    SchemaId seen = 0;
    // The callback receives a tag object whose nested type is the schema type, hence the decltype.
    // Its body is compiled for each type the dispatch can reach, so schema_id_of must exist for
    // all of them.
    bool found = with_schema_type(id, [&](auto t) { seen = schema_id_of<typename decltype(t)::type>; });
    EXPECT_EQ(found, expected_names().count(id) == 1) << std::hex << v;
    if (found) {
      ++schema_types;
      EXPECT_EQ(seen, id);
    }
    SchemaId payload_seen = 0;
    // Asked for assigned and unassigned ids alike, so a payload type reached from a wrong id fails
    // the comparison or the total below.
    if (with_payload_type(id, [&](auto t) {
          using T = typename decltype(t)::type;
          payload_seen = schema_id_of<T>;
          EXPECT_TRUE(SchemaTypeInfo<T>::kPayload);
        })) {
      ++payload_types;
      EXPECT_EQ(payload_seen, id);
    }
  }
  // 122 assigned types less the three ids refused below leave 119. A new type needs an entry in
  // the table and new totals here and in the other tests that state them.
  EXPECT_EQ(schema_types, 122u);
  EXPECT_EQ(payload_types, 119u);
  for (SchemaId id : {0x158, 0x159, 0x9001}) {
    EXPECT_FALSE(with_payload_type(id, [](auto) {})) << std::hex << id;
  }
}

TEST(SchemaId, AssignedIdsAscending) {
  auto ids = assigned_schema_ids();
  // Has to stop the test on a wrong size, because the loop below indexes ids without checking the
  // bound.
  ASSERT_EQ(ids.size(), 122u);
  std::size_t i = 0;
  // The map iterates in ascending key order, so equality at each position proves the order as well
  // as the content.
  for (const auto& [id, name] : expected_names()) EXPECT_EQ(ids[i++], id);
}

TEST(SchemaId, QualifiedNames) {
  struct Case {
    SchemaId id;
    const char* qualified;
  };
  // A record gives its full namespace path and a built-in such as Vec<u8> just its short name. An
  // unassigned id gives an empty string here, where schema_type_name would say Unknown.
  const Case cases[] = {
      {0x14a, "kivo_core::schemas::generated::joint_state_frame::JointStateFrame"},
      {0x126, "kivo_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry"},
      {0x11b, "kivo_core::schemas::generated::hw_version::HwVersion"},
      {0x9001, "kivo_core::schemas::handwrite::example_output::ExampleOutput"},
      {0x158, "kivo_core::schemas::handwrite::telemetry_event::SubRecord"},
      {0x159, "kivo_core::schemas::handwrite::telemetry_event::FaultEdge"},
      {0x11, "Vec<u8>"},
      {0xc, "String"},
      {0x1234, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_qualified_name(c.id), c.qualified) << std::hex << c.id;
}

TEST(Records, CommonRecordsDescribeThemselves) {
  using namespace schemas;
  EXPECT_EQ(type_notation<Pose>(), "Pose");
  EXPECT_EQ(RecordTraits<Pose>::kFields[0].notation(), "[f32; 3]");
  EXPECT_EQ(RecordTraits<Pose>::kFields[1].notation(), "Quaternion<f32>");
  // Notations nest: each wrapper encloses the notation of its argument, down to the scalar f64.
  EXPECT_EQ(type_notation<Vec<Option<Quaternion<f64>>>>(), "Vec<Option<Quaternion<f64>>>");
  // The schema name spells the scalar as float or double, where the notation says f32 or f64, so
  // the two cannot stand in for each other.
  EXPECT_EQ(RecordTraits<Quaternion<f32>>::kSchemaName, "Quaternion_for_float");
  EXPECT_EQ(RecordTraits<Quaternion<f64>>::kSchemaName, "Quaternion_for_double");
  EXPECT_EQ(expecting_text<FrameHeader>(), "struct FrameHeader");
  EXPECT_EQ(field_count_v<FrameHeader>, 3u);

  const Pose identity = default_pose();
  EXPECT_EQ(identity.orientation.w, 1.0f);
  EXPECT_EQ(identity.orientation.x + identity.orientation.y + identity.orientation.z, 0.0f);
  EXPECT_EQ(identity.position, (Arr<f32, 3>{0, 0, 0}));

  // The visitor walks fields in declaration order with their names.
  FrameHeader h{7, 300, "imu"};
  // The fields differ in type, so the callback takes auto&. It collects only the names, adding a
  // comma after each, which is why the expected text ends in one.
  std::string walked;
  RecordTraits<FrameHeader>::visit(h, [&](const FieldInfo& f, auto&) { walked += std::string(f.name) + ","; });
  EXPECT_EQ(walked, "seq,timestamp_us,frame_id,");
}

}  // namespace
}  // namespace kivo_core
