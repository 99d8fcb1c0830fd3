// The typed entries of the hub for every payload type: the type list's IDs,
// names and type texts; the typed virtual subscription's checks over the
// built-in class tables; the typed global subscription in front of the
// merged one. Expected outcomes come from copies of the rows written out
// here, not from the tables the hub reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/sdk/payload_types.hpp"

namespace kivo_sdk::hub {
namespace typed_entries_test {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_core::SchemaId;
using kivo_core::SchemaTypeInfo;
using testing::for_each_payload_type;

// ---- the type list ---------------------------------------------------------------------------

// The 119 payload types with their schema IDs, as the catalogue lists them.
// clang-format off
const std::map<std::string, SchemaId> kPayloadIds = {
    {"String", 0x000C}, {"Vec<u8>", 0x0011}, {"Vec<u16>", 0x0012}, {"Vec<i16>", 0x0013}, {"Vec<f32>", 0x0014},
    {"Vec<f64>", 0x0015}, {"u8", 0x0001}, {"u16", 0x0002}, {"u32", 0x0003}, {"u64", 0x0004}, {"i8", 0x0005},
    {"i16", 0x0006}, {"i32", 0x0007}, {"i64", 0x0008}, {"f32", 0x0009}, {"f64", 0x000A}, {"bool", 0x000B},
    {"TactileFrame", 0x0100}, {"TactileRawFrame", 0x0101}, {"TactileZones", 0x0102}, {"ZoneMap", 0x0103},
    {"EmfRawData", 0x0104}, {"ImuData", 0x0105}, {"GloveMagnetometerData", 0x0106}, {"EmfCalibrationData", 0x010A},
    {"DeviceLog", 0x010B}, {"MitParam", 0x0110}, {"Enc1CalibResult", 0x0114}, {"JointEntry", 0x0115},
    {"JointState", 0x0116}, {"Enc2CalibResult", 0x0117}, {"MitParams", 0x0118},
    {"HandCommunicationDiagnostics", 0x011A}, {"HwVersion", 0x011B}, {"Enc1CalibResultVec", 0x011C},
    {"Enc2CalibResultVec", 0x011F}, {"FbMotionEntry", 0x0120}, {"FbMotionFrame", 0x0121},
    {"RealtimeStreamEntry", 0x0122}, {"RealtimeStreamFrame", 0x0123}, {"FbTrackingEntry", 0x0124},
    {"FbTrackingFrame", 0x0125}, {"FbDiagL2_0Entry", 0x0126}, {"FbDiagL2_0Frame", 0x0127},
    {"FbDiagL2_1Entry", 0x0128}, {"FbDiagL2_1Frame", 0x0129}, {"FbDiagL2_2Entry", 0x012A},
    {"FbDiagL2_2Frame", 0x012B}, {"FbDiagL2_3Entry", 0x012C}, {"FbDiagL2_3Frame", 0x012D},
    {"FbDiagL3_0Entry", 0x012E}, {"FbDiagL3_0Frame", 0x012F}, {"FbDiagL3_1Entry", 0x0130},
    {"FbDiagL3_1Frame", 0x0131}, {"FbDiagL3_2Entry", 0x0132}, {"FbDiagL3_2Frame", 0x0133}, {"VofaEntry10", 0x0134},
    {"VofaFrame10", 0x0135}, {"VofaEntry16", 0x0136}, {"VofaFrame16", 0x0137}, {"VofaEntry20", 0x0138},
    {"VofaFrame20", 0x0139}, {"JointCommand", 0x013A}, {"JointCommandFrame", 0x013B}, {"PositionCmd", 0x013C},
    {"PositionCmdFrame", 0x013D}, {"VelocityCmd", 0x013E}, {"VelocityCmdFrame", 0x013F}, {"TorqueCmd", 0x0140},
    {"TorqueCmdFrame", 0x0141}, {"CurrentCmd", 0x0142}, {"CurrentCmdFrame", 0x0143}, {"EffortLimitVec", 0x0144},
    {"ControlModeVec", 0x0145}, {"ErrorStatus", 0x0146}, {"ErrorLog", 0x0147}, {"ErrorLogEntry", 0x0148},
    {"JointStateEntry", 0x0149}, {"JointStateFrame", 0x014A}, {"JointDiagnosticsEntry", 0x014B},
    {"JointDiagnosticsFrame", 0x014C}, {"FactoryEntryInfo", 0x014D}, {"FingertipSensorInfo", 0x014E},
    {"FingertipSensorData", 0x014F}, {"FingertipInfoReq", 0x0150}, {"FingertipInfoChunk", 0x0151},
    {"Hand2CommSummary", 0x0152}, {"UpgradeCount", 0x0153}, {"EmfSpatialCalibrationData", 0x0154},
    {"EmfFrequencyPoints", 0x0155}, {"JointCalibReq", 0x0156}, {"JointCalibChunk", 0x0157},
    {"HmsCodesFrame", 0x015A}, {"HandJointStates", 0x0211}, {"HandJointCommand", 0x0212},
    {"TactileGloveStatus", 0x0215}, {"TactileGloveFrame", 0x0220}, {"TactileGloveDiagnostics", 0x0221},
    {"TactileGloveDeviceInfo", 0x0222}, {"RateCapabilities", 0x0223}, {"RateRequest", 0x0224},
    {"ProductionInfo", 0x0225}, {"JointCpuLoadIsrPct", 0x0226}, {"HmsErrorInject", 0x0227},
    {"HmsErrorHistory", 0x0228}, {"HmsErrorClear", 0x0229}, {"LoadSpectrumSnapshotReq", 0x022A},
    {"LoadSpectrumSnapshotChunk", 0x022B}, {"LoadSpectrumSnapshotHead", 0x022C}, {"EmfPoseArray", 0x8001},
    {"EmfPose", 0x8002}, {"FingertipPoses", 0x8003}, {"FrameTransforms", 0x8004}, {"HandJointAngles", 0x8005},
    {"HandSkeleton", 0x8006}, {"PointCloud", 0x8007}, {"FusedHandJointAngles", 0x8008}, {"TactileBinary", 0x8101},
    {"TactileResidual", 0x8102}};

// Type texts that the mismatch messages print, as written out for the
// fifteen message types of the first group and the thirty-eight of the second.
const std::map<std::string, std::string> kLiteralTexts = {
    {"TactileRawFrame", "kivo_core::schemas::generated::tactile_raw_frame::TactileRawFrame"},
    {"FbTrackingEntry", "kivo_core::schemas::generated::fb_tracking_entry::FbTrackingEntry"},
    {"FbDiagL3_1Entry", "kivo_core::schemas::generated::fb_diag_l3_1entry::FbDiagL3_1Entry"},
    {"FbDiagL3_2Entry", "kivo_core::schemas::generated::fb_diag_l3_2entry::FbDiagL3_2Entry"},
    {"PositionCmdFrame", "kivo_core::schemas::generated::position_cmd_frame::PositionCmdFrame"},
    {"JointStateEntry", "kivo_core::schemas::generated::joint_state_entry::JointStateEntry"},
    {"JointStateFrame", "kivo_core::schemas::generated::joint_state_frame::JointStateFrame"},
    {"FactoryEntryInfo", "kivo_core::schemas::generated::factory_entry_info::FactoryEntryInfo"},
    {"FingertipInfoReq", "kivo_core::schemas::generated::fingertip_info_req::FingertipInfoReq"},
    {"Hand2CommSummary", "kivo_core::schemas::generated::hand2_comm_summary::Hand2CommSummary"},
    {"JointCalibChunk", "kivo_core::schemas::generated::joint_calib_chunk::JointCalibChunk"},
    {"HandJointStates", "kivo_core::schemas::generated::hand_joint_states::HandJointStates"},
    {"HandJointCommand", "kivo_core::schemas::generated::hand_joint_command::HandJointCommand"},
    {"RateCapabilities", "kivo_core::schemas::generated::rate_capabilities::RateCapabilities"},
    {"HmsErrorHistory", "kivo_core::schemas::generated::hms_error_history::HmsErrorHistory"},
    {"u8", "u8"}, {"u16", "u16"}, {"u32", "u32"}, {"u64", "u64"}, {"i8", "i8"}, {"i16", "i16"}, {"i32", "i32"},
    {"i64", "i64"}, {"f32", "f32"}, {"f64", "f64"}, {"bool", "bool"},
    {"ZoneMap", "kivo_core::schemas::generated::zone_map::ZoneMap"},
    {"GloveMagnetometerData", "kivo_core::schemas::generated::glove_magnetometer_data::GloveMagnetometerData"},
    {"EmfCalibrationData", "kivo_core::schemas::generated::emf_calibration_data::EmfCalibrationData"},
    {"MitParam", "kivo_core::schemas::generated::mit_param::MitParam"},
    {"HandCommunicationDiagnostics",
     "kivo_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics"},
    {"Enc1CalibResultVec", "kivo_core::schemas::generated::enc1_calib_result_vec::Enc1CalibResultVec"},
    {"Enc2CalibResultVec", "kivo_core::schemas::generated::enc2_calib_result_vec::Enc2CalibResultVec"},
    {"RealtimeStreamEntry", "kivo_core::schemas::generated::realtime_stream_entry::RealtimeStreamEntry"},
    {"JointCommandFrame", "kivo_core::schemas::generated::joint_command_frame::JointCommandFrame"},
    {"VelocityCmdFrame", "kivo_core::schemas::generated::velocity_cmd_frame::VelocityCmdFrame"},
    {"ErrorLog", "kivo_core::schemas::generated::error_log::ErrorLog"},
    {"JointDiagnosticsEntry", "kivo_core::schemas::generated::joint_diagnostics_entry::JointDiagnosticsEntry"},
    {"JointDiagnosticsFrame", "kivo_core::schemas::generated::joint_diagnostics_frame::JointDiagnosticsFrame"},
    {"FingertipSensorInfo", "kivo_core::schemas::generated::fingertip_sensor_info::FingertipSensorInfo"},
    {"FingertipInfoChunk", "kivo_core::schemas::generated::fingertip_info_chunk::FingertipInfoChunk"},
    {"EmfSpatialCalibrationData",
     "kivo_core::schemas::generated::emf_spatial_calibration_data::EmfSpatialCalibrationData"},
    {"EmfFrequencyPoints", "kivo_core::schemas::generated::emf_frequency_points::EmfFrequencyPoints"},
    {"TactileGloveStatus", "kivo_core::schemas::generated::tactile_glove_status::TactileGloveStatus"},
    {"TactileGloveFrame", "kivo_core::schemas::generated::tactile_glove_frame::TactileGloveFrame"},
    {"TactileGloveDiagnostics", "kivo_core::schemas::generated::tactile_glove_diagnostics::TactileGloveDiagnostics"},
    {"TactileGloveDeviceInfo", "kivo_core::schemas::generated::tactile_glove_device_info::TactileGloveDeviceInfo"},
    {"JointCpuLoadIsrPct", "kivo_core::schemas::generated::joint_cpu_load_isr_pct::JointCpuLoadIsrPct"},
    {"LoadSpectrumSnapshotReq", "kivo_core::schemas::generated::load_spectrum_snapshot_req::LoadSpectrumSnapshotReq"},
    {"LoadSpectrumSnapshotChunk",
     "kivo_core::schemas::generated::load_spectrum_snapshot_chunk::LoadSpectrumSnapshotChunk"},
    {"LoadSpectrumSnapshotHead",
     "kivo_core::schemas::generated::load_spectrum_snapshot_head::LoadSpectrumSnapshotHead"},
    {"EmfPose", "kivo_core::schemas::generated::emf_pose::EmfPose"},
    {"FusedHandJointAngles", "kivo_core::schemas::generated::fused_hand_joint_angles::FusedHandJointAngles"}};
// clang-format on

// A message type's module: its name in lower case, an underscore before
// each capital that follows a lower-case letter, or a digit that follows a
// letter.
std::string module_of(std::string_view name) {
  // In "Hand2CommSummary" the 'C' stands behind '2', and '2' behind the letter 'd', so it gets an
  // underscore: hand2_comm_summary. In "FbDiagL2_0Entry" the 'E' stands behind '0', but before
  // that comes '_', not a letter, so neither case holds and the result ends in l2_0entry.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The ctype functions are undefined for negative values other than EOF, and plain char may be
    // signed, so each character is converted to unsigned char before it is classified.
    const auto c = static_cast<unsigned char>(name[i]);
    // The first character never gets an underscore, and i > 0 keeps the look back at i - 1 in
    // range. The digit case looks back two places, so its i > 1 has to stand before name[i - 2].
    if (std::isupper(c) && i > 0) {
      const auto prev = static_cast<unsigned char>(name[i - 1]);
      const bool after_lower = std::islower(prev) != 0;
      const bool after_letter_digit =
          std::isdigit(prev) && i > 1 && std::isalpha(static_cast<unsigned char>(name[i - 2]));
      if (after_lower || after_letter_digit) out += '_';
    }
    // Digits and underscores pass tolower unchanged and never cause an underscore themselves, so
    // "VofaEntry10" becomes vofa_entry10 with the number still attached.
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// One payload type: its constants and its instances of the typed entries.
struct TypeRow {
  SchemaId id;
  // The name as the catalogue lists it, such as "JointState"; it is the key into kPayloadIds and
  // kLiteralTexts. The text below is the longer form that the mismatch messages print for the
  // asked type. Both are views and own nothing.
  std::string_view name;
  std::string_view text;
  // Plain function pointers are enough because the lambdas behind them capture nothing: the
  // payload type is fixed in each instance. This one takes the Hub itself, while the global one
  // takes the interface, so that a SpyHub can be put in front.
  kivo::Result<HubSubscription, SdkError> (*subscribe_virtual)(Hub&, std::string_view, std::string_view);
  kivo::Result<HubSubscription, SdkError> (*subscribe_global)(SubscriptionHub&, std::string_view);
};

// Turns a compile-time type into a run-time row, which lets the tests walk the payload types in an
// ordinary loop and compare each with rows chosen by path.
template <class T>
TypeRow row_of() {
  using Info = SchemaTypeInfo<T>;
  // The values follow the order of TypeRow's fields. Name and text are both string views, so
  // swapping them would still compile and show only in the expectations.
  return {
      Info::kSchemaId, Info::kName, Info::kQualifiedName,
      [](Hub& hub, std::string_view sn, std::string_view path) { return hub.subscribe_virtual<T>(sn, path, nullptr); },
      [](SubscriptionHub& hub, std::string_view path) { return hub.subscribe_virtual_global_typed<T>(path); }};
}

// The rows come in the order in which for_each_payload_type visits the types. No test relies on
// that order; they look things up by name, ID or path.
const std::vector<TypeRow>& type_rows() {
  // A function-local static is filled on the first call, once even with concurrent callers, and
  // lives until the process ends, so the returned reference stays valid for each test.
  static const std::vector<TypeRow> rows = [] {
    std::vector<TypeRow> out;
    // The tag serves only to carry a type. It is taken by value on purpose: with a reference
    // parameter decltype(tag) would be a reference type, which has no nested type to name.
    for_each_payload_type([&](auto tag) { out.push_back(row_of<typename decltype(tag)::type>()); });
    return out;
  }();
  return rows;
}

// Compares the list in both directions with the written-out copy. Each visited name must be new
// and must be a key of kPayloadIds, and the number of names must reach the number of keys, so a
// missing, repeated or additional type fails somewhere.
TEST(PayloadTypeRows, IdsNamesAndTypeTexts) {
  // A map built from an initializer list silently drops a repeated key, so the size check also
  // catches a name entered twice in the copy. The 53 literal texts are the fifteen plus
  // thirty-eight named above them.
  ASSERT_EQ(kPayloadIds.size(), 119u);
  ASSERT_EQ(kLiteralTexts.size(), 53u);
  // The helper is tested on its own first, since most of the expected texts below are built with
  // it. The two names cover its digit cases: a digit after an underscore and a digit after a
  // letter.
  EXPECT_EQ(module_of("FbDiagL2_0Entry"), "fb_diag_l2_0entry");
  EXPECT_EQ(module_of("Hand2CommSummary"), "hand2_comm_summary");

  std::set<std::string> seen;
  for (const auto& row : type_rows()) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    // The second member of insert's result is false when the name was there already, that is, when
    // the type list visits a type twice.
    EXPECT_TRUE(seen.insert(name).second);
    // An assertion rather than an expectation: at() on the next line would throw for a name that
    // the copy doesn't have.
    ASSERT_EQ(kPayloadIds.count(name), 1u);
    EXPECT_EQ(row.id, kPayloadIds.at(name));
    // The way back from the ID to the name. The mismatch messages use this lookup for the declared
    // type, so it has to agree with the constant of the type itself.
    EXPECT_EQ(kivo_core::schema_type_name(row.id), name);
    // The callback does nothing; only the return value counts, which tells whether the ID was
    // matched to a payload type.
    EXPECT_TRUE(kivo_core::with_payload_type(row.id, [](auto) {}));
    std::string text;
    // A written-out text takes precedence over a derived one. Of the 119 names 53 are found here,
    // String and the five Vec types use their own name, and the remaining 60 go through module_of.
    if (auto it = kLiteralTexts.find(name); it != kLiteralTexts.end()) {
      text = it->second;
    } else if (name.starts_with("Vec<") || name == "String") {
      text = name;  // the containers print their catalogue names
    } else {
      // For "JointState" this gives kivo_core::schemas::generated::joint_state::JointState: the
      // module in lower case, then the type name unchanged.
      text = fmt::format("kivo_core::schemas::generated::{}::{}", module_of(name), name);
    }
    EXPECT_EQ(row.text, text);
  }
  EXPECT_EQ(seen.size(), 119u);
}

// ---- the typed virtual subscription over the class tables --------------------------------------

struct Row {
  std::string path;
  // Kept as a bare ID because a row need not have a payload type: the example's 0x9001 is not
  // among the IDs in kPayloadIds.
  SchemaId schema;
  // False for the entries that can be read but not followed. The typed subscription has to refuse
  // them even when the asked type is the declared one.
  bool subscribable;
};

// The virtual resources of each class, as the class tables declare them.
std::map<std::uint8_t, std::vector<Row>> class_rows() {
  // The order within a class is of no importance here, as the test searches by path. The glove
  // gets 6 + 10 + 3 + 1 = 20 rows that can't be subscribed and 12 + 14 = 26 that can, 46 in all.
  std::map<std::uint8_t, std::vector<Row>> rows;
  auto& glove = rows[device_class::kGlove];
  for (const char* p : {"visualization.waist_to_wrist_offset.position", "visualization.waist_to_wrist_offset.rpy",
                        "imu_mount.palm.b_palm", "imu_mount.palm.b_palm_emf", "imu_mount.palm.b_palm_planted",
                        "calibration.tip_offsets"}) {
    glove.push_back({p, 0x0015, false});
  }
  for (const char* f : {"thumb", "index", "middle", "ring", "pinky"}) {
    glove.push_back({fmt::format("imu_mount.{}.r_dh_imu", f), 0x0015, false});
    glove.push_back({fmt::format("imu_mount.{}.r_rx_imu", f), 0x0015, false});
  }
  for (const char* p : {"calibration.hand_model_path", "imu_mount.meta", "hand_model_content"}) {
    glove.push_back({p, 0x000C, false});
  }
  glove.push_back({"algorithms.tactile_binary.sensitivity", 0x000A, false});
  for (const char* part : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    glove.push_back({fmt::format("imu_data/{}", part), 0x0105, true});
    glove.push_back({fmt::format("kf_imu/{}", part), 0x0105, true});
  }
  const Row topics[] = {{"emf_poses", 0x8001, true},
                        {"emf_poses_structural", 0x8001, true},
                        {"tf_static", 0x8004, true},
                        {"tf", 0x8004, true},
                        {"tip_poses", 0x8003, true},
                        {"synthesized/hand_joint_angles", 0x8008, true},
                        {"synthesized/hand_skeleton", 0x8006, true},
                        {"synthesized/tip_poses", 0x8003, true},
                        {"hand_joint_angles", 0x8005, true},
                        {"hand_skeleton", 0x8006, true},
                        {"tactile_zones_cache", 0x0102, true},
                        {"tactile_point_cloud", 0x8007, true},
                        {"tactile_residual", 0x8102, true},
                        {"tactile_binary", 0x8101, true}};
  glove.insert(glove.end(), std::begin(topics), std::end(topics));
  auto& hand2 = rows[device_class::kHandGen2];
  hand2.push_back({"joint_states", 0x014A, true});
  hand2.push_back({"joint_diagnostics", 0x014C, true});
  for (const char* f : {"thumb", "index", "middle", "ring", "pinky"}) {
    hand2.push_back({fmt::format("fingertip/{}/info", f), 0x014E, false});
  }
  rows[device_class::kExample].push_back({"example", 0x9001, true});
  // Indexing alone inserts an empty list. Without these two lines the classes would be absent from
  // the map, no device of theirs would be registered, and nothing would check that each path is
  // unknown there.
  rows[device_class::kDefault];
  rows[device_class::kHandGen1];
  return rows;
}

// fmt prints an unsigned 8-bit value as a number, not as a character, so class 7 would give
// "DEV7". Registration and lookup both build the serial here and so agree.
std::string device_of(std::uint8_t cls) { return fmt::format("DEV{}", cls); }

// Each payload type on each path of each class: the first check that fails
// decides, or none does and the creation goes on (and fails here, for want
// of the dependencies); nothing is left in the hub either way.
TEST(TypedVirtualChecks, EveryTypeOnEveryPathOfEveryClass) {
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  const auto rows = class_rows();
  // Three near misses that no class declares: an unknown word, a capital in place of a small
  // letter, and a trailing slash. They show that paths are compared exactly.
  std::set<std::string> all_paths = {"nothing", "Joint_states", "tf/"};
  for (const auto& [cls, list] : rows) {
    // One device per class in a single hub, so the answer must depend on the serial's class and
    // not on what some other registered device offers.
    hub->register_device(device_of(cls), cls, nullptr);
    // The union of the paths goes to each device, not just its own: "tf" asked of the
    // second-generation hand must be unknown, although the glove has it. With 46 + 7 + 1 rows and
    // the three near misses this makes 57 paths.
    for (const auto& r : list) all_paths.insert(r.path);
  }
  std::size_t passed = 0;
  for (const auto& type : type_rows()) {
    for (const auto& [cls, list] : rows) {
      const auto sn = device_of(cls);
      for (const auto& path : all_paths) {
        SCOPED_TRACE(fmt::format("{} on {} of class {}", type.name, path, cls));
        // Stays null when the path isn't declared for this class, even if another class declares
        // it. Otherwise it points into the list, which isn't changed while the loops run.
        const Row* row = nullptr;
        for (const auto& r : list) {
          if (r.path == path) row = &r;
        }
        const auto got = type.subscribe_virtual(*hub, sn, path);
        // Has to stop the test on success, because the branches below read error(), which only a
        // failed result holds.
        ASSERT_FALSE(got.ok());
        // The order of these branches is the order of checks under test: path, then type, then
        // access. A glove's "calibration.hand_model_path" asked as u8 breaks both of the last two
        // rules and must report the type; asked as String it gets past that and must report the
        // access.
        if (!row) {
          EXPECT_EQ(got.error(), SdkError(SdkError::PathNotFound{path}));
        } else if (row->schema != type.id) {
          // The message names the two sides differently: the declared type by its short catalogue
          // name, looked up from the ID, and the asked type by its full type text.
          EXPECT_EQ(got.error(),
                    SdkError(SdkError::Internal{fmt::format("Type mismatch for '{}': expected {}, got {}", path,
                                                            kivo_core::schema_type_name(row->schema), type.text)}));
        } else if (!row->subscribable) {
          EXPECT_EQ(got.error(),
                    SdkError(SdkError::Internal{fmt::format("Virtual resource '{}' is not subscribable", path)}));
        } else {
          // The later failure isn't pinned to one text; the test only rules out the two refusals
          // from above. Counting these cases keeps the branch from going unnoticed if it were
          // never reached: 26 glove rows and 2 of the hand give the 28 expected below.
          ++passed;
          const auto text = got.error().to_string();
          EXPECT_EQ(text.find("Type mismatch"), std::string::npos) << text;
          EXPECT_EQ(text.find("not subscribable"), std::string::npos) << text;
        }
      }
    }
  }
  // Every subscribable row passes the checks for exactly its own type, the
  // example's output (no payload type) for none.
  EXPECT_EQ(passed, 28u);
  // Read after all attempts, so a single entry left behind by any failed creation would show here.
  EXPECT_EQ(hub->virtual_subscription_count(), 0u);
  EXPECT_EQ(hub->real_subscription_count(), 0u);
  // An unregistered device: the routing error, whatever the type.
  EXPECT_EQ(hub->subscribe_virtual<kivo_core::schemas::JointStateFrame>("NOBODY", "joint_states", nullptr).error(),
            SdkError(SdkError::Internal{"Device 'NOBODY' not registered"}));
}

// The loop above builds its expectations with the same name lookup and type texts that it checks
// against; here whole messages are spelled out, including the "Internal error: " prefix that
// to_string puts before the text.
TEST(TypedVirtualChecks, MismatchTextsAsTheHostReadsThem) {
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  hub->register_device("H2", device_class::kHandGen2, nullptr);
  hub->register_device("GL", device_class::kGlove, nullptr);
  EXPECT_EQ(
      hub->subscribe_virtual<kivo_core::schemas::JointStateEntry>("H2", "joint_states", nullptr).error().to_string(),
      "Internal error: Type mismatch for 'joint_states': expected JointStateFrame, got "
      "kivo_core::schemas::generated::joint_state_entry::JointStateEntry");
  // This entry can't be subscribed either, so the message also shows that the type is checked
  // first. The C++ type float appears under its catalogue name f32.
  EXPECT_EQ(hub->subscribe_virtual<float>("GL", "algorithms.tactile_binary.sensitivity", nullptr).error().to_string(),
            "Internal error: Type mismatch for 'algorithms.tactile_binary.sensitivity': expected f64, got f32");
  EXPECT_EQ(hub->subscribe_virtual<kivo_core::schemas::Vec<double>>("GL", "tf", nullptr).error().to_string(),
            "Internal error: Type mismatch for 'tf': expected FrameTransforms, got Vec<f64>");
}

// ---- the typed global subscription -------------------------------------------------------------

// The process's hub behind the interface, counting the merged subscriptions
// asked of it.
class SpyHub final : public SubscriptionHub {
 public:
  // Takes a shared pointer by value, so the test keeps its own reference and can read the
  // subscription counts directly from the hub.
  explicit SpyHub(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  // Public so that a test can read it before and after a call and compare the two; the difference
  // tells whether that one call reached the merged subscription.
  std::atomic<int> global_calls{0};

  // This and the other overrides pass their arguments on unchanged and return the hub's answer, so
  // checks made through the spy see the same devices and tables as checks made on the hub.
  void register_device(std::string_view sn, std::uint8_t cls, params::SdkParamStore::Ptr store) override {
    hub_->register_device(sn, cls, std::move(store));
  }
  void set_device(std::string_view sn, ClientRef client) override { hub_->set_device(sn, std::move(client)); }
  void set_real_topics(std::string_view sn, resource_table::PathSet paths) override {
    hub_->set_real_topics(sn, std::move(paths));
  }
  void set_real_resources(std::string_view sn, resource_table::PathSet paths) override {
    hub_->set_real_resources(sn, std::move(paths));
  }
  void unregister_device(std::string_view sn) override { hub_->unregister_device(sn); }
  std::optional<VirtualResourceInfo> virtual_resource(std::string_view sn, std::string_view path) const override {
    return hub_->virtual_resource(sn, path);
  }
  std::vector<ResourceSummary> available_virtual_resources(std::string_view sn, bool internal) const override {
    return hub_->available_virtual_resources(sn, internal);
  }
  std::vector<TopicSummary> available_virtual_topics(std::string_view sn, bool internal) const override {
    return hub_->available_virtual_topics(sn, internal);
  }
  kivo::Result<HubSubscription, SdkError> subscribe_real(std::string_view sn, std::string_view path,
                                                         ClientRef client) override {
    return hub_->subscribe_real(sn, path, std::move(client));
  }
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                    ClientRef client) override {
    return hub_->subscribe_virtual_untyped(sn, path, std::move(client));
  }
  // Handed on without being counted: only the merged global entry is of interest to the test.
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_typed(std::string_view sn, std::string_view path,
                                                                  ClientRef client, std::uint16_t schema_id,
                                                                  std::string_view type_name) override {
    return hub_->subscribe_virtual_typed(sn, path, std::move(client), schema_id, type_name);
  }
  kivo::Result<HubSubscription, SdkError> subscribe_virtual_global(std::string_view path) override {
    // Counted before the call is passed on, so an attempt shows even if the hub then fails it. The
    // test needs this, since it doesn't look at the outcome of a call that was handed on.
    ++global_calls;
    return hub_->subscribe_virtual_global(path);
  }
  std::optional<VirtualResourceInfo> registered_global_resource(std::string_view path) const override {
    return hub_->registered_global_resource(path);
  }
  void release(std::string_view device, std::string_view path, SubscriptionKind kind) override {
    hub_->release(device, path, kind);
  }
  kivo::Result<std::optional<std::uint16_t>, SdkError> stream_rate(std::string_view sn,
                                                                   std::string_view path) const override {
    return hub_->stream_rate(sn, path);
  }
  kivo::Result<std::uint16_t, SdkError> set_stream_rate(std::string_view sn, std::string_view path,
                                                        std::uint16_t hz) override {
    return hub_->set_stream_rate(sn, path, hz);
  }

 private:
  std::shared_ptr<Hub> hub_;
};

// Only FrameTransforms is handed on, for the two global paths; the others
// name the declared and the asked type; a path that no registered class
// offers as global (a non-global one, another case, a trailing slash) is
// not found, with one error line. Without a glove nothing is found.
TEST(TypedGlobal, EveryTypeOnTheGlobalPathsWithAndWithoutAGlove) {
  // The first two are the global paths. "hand_skeleton" can be subscribed on a glove but isn't
  // global, and the last two differ from "tf" only in case or by a slash.
  const std::vector<std::string> paths = {"tf", "tf_static", "hand_skeleton", "TF", "tf/"};
  for (const bool with_glove : {true, false}) {
    // A fresh hub for each round; otherwise the glove of the first round would still be registered
    // in the second.
    auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
    SpyHub spy(hub);
    // The hand is there in both rounds, so the round without a glove asks a hub that has a device,
    // just none that offers these paths.
    spy.register_device("H2", device_class::kHandGen2, nullptr);
    if (with_glove) spy.register_device("GL", device_class::kGlove, nullptr);
    int handed_on = 0;
    for (const auto& type : type_rows()) {
      for (const auto& path : paths) {
        SCOPED_TRACE(fmt::format("{} on {}, glove {}", type.name, path, with_glove));
        // A new capture for each combination. The expected line depends on the path alone, so with
        // one shared capture the line from an earlier type would satisfy the check for the next.
        ScopedCapture cap(Level::Error);
        // The counter runs on through the round, so each combination compares with its own
        // starting value instead of zero.
        const int before = spy.global_calls.load();
        const auto got = type.subscribe_global(spy, path);
        const bool global = with_glove && (path == "tf" || path == "tf_static");
        const std::string missing =
            fmt::format("subscribe_virtual_global_typed: no connected device provides resource '{}'", path);
        if (!global) {
          EXPECT_EQ(got.error(), SdkError(SdkError::PathNotFound{path}));
          EXPECT_TRUE(cap->contains(Level::Error, kHubLogTarget, missing));
          // Refused before the merged subscription is asked; the same holds for the mismatch
          // branch below, where the path is known and so the "no connected device" line must not
          // appear either.
          EXPECT_EQ(spy.global_calls.load(), before);
        } else if (type.id != 0x8004) {
          EXPECT_EQ(got.error(),
                    SdkError(SdkError::Internal{fmt::format(
                        "Type mismatch for global '{}': expected FrameTransforms, got {}", path, type.text)}));
          EXPECT_FALSE(cap->contains(Level::Error, kHubLogTarget, missing));
          EXPECT_EQ(spy.global_calls.load(), before);
        } else {
          ++handed_on;
          // Exactly one call. Whether it then succeeds isn't checked here, because that is up to
          // the merged subscription and not to the typed entry.
          EXPECT_EQ(spy.global_calls.load(), before + 1);
        }
      }
    }
    // One type on two paths makes 2 of the 119 * 5 = 595 combinations with a glove. Without this
    // count the last branch could be skipped unnoticed.
    EXPECT_EQ(handed_on, with_glove ? 2 : 0);
    EXPECT_EQ(hub->virtual_subscription_count(), 0u);
  }
}

// Here the typed entry is called on the Hub itself, without the spy in between, and must give the
// same texts.
TEST(TypedGlobal, TextsAndNoLineWithLoggingOff) {
  auto hub = Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  hub->register_device("GL", device_class::kGlove, nullptr);
  EXPECT_EQ(hub->subscribe_virtual_global_typed<kivo_core::schemas::JointState>("tf").error().to_string(),
            "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got "
            "kivo_core::schemas::generated::joint_state::JointState");
  EXPECT_EQ(hub->subscribe_virtual_global_typed<std::uint8_t>("tf").error().to_string(),
            "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got u8");
  // Opened only after the two mismatches, so it covers just the last call. That call asks for the
  // right type on an unknown path, the case that writes an error line in the test above; with the
  // level off nothing may arrive.
  ScopedCapture cap(Level::Off);
  EXPECT_EQ(hub->subscribe_virtual_global_typed<kivo_core::schemas::FrameTransforms>("nothing").error().to_string(),
            "Path not found: nothing");
  EXPECT_TRUE(cap->lines().empty());
}

}  // namespace typed_entries_test
}  // namespace kivo_sdk::hub
