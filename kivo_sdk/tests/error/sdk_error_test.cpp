/*
 * Pins what callers can observe of SdkError: the position of its variants, their display and debug
 * texts, the SdkStatus they map to, and the conversion from kivo_client::ClientError. Tables drive
 * most of the checks; text_cases covers the variants themselves, and the client table is run
 * through SdkError::from_client_error and compared by value. Protocol errors have a test of their
 * own, because the words in their message decide which variant they become.
 */
#include "kivo_sdk/error/sdk_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_sdk {
namespace {

using CE = kivo_client::ClientError;

// One variant's expected behaviour. The index is written out instead of taken from the row's place
// in the table, so moving a variant fails even if the rows are moved along with it.
struct TextCase {
  SdkError error;
  std::size_t index;
  const char* display;
  SdkStatus status;
};

// Every variant in declaration order, with its display text verbatim.
const std::vector<TextCase>& text_cases() {
  // Static, so the table is built once and the returned reference stays valid after the call.
  static const std::vector<TextCase> cases = {
      {SdkError::DeviceNotFound{}, 0, "Device not found", SdkStatus::ErrNotFound},
      {SdkError::DeviceMismatch{"glove", "tactile/raw"}, 1,
       "Device mismatch: expected glove device, missing resource 'tactile/raw'", SdkStatus::ErrInternal},
      {SdkError::AmbiguousPath{"imu/raw", {"left", "right"}}, 2,
       "Ambiguous path 'imu/raw': multiple devices connected [left, right]. Use '/device_name/...' format or "
       "operate via KivoDevice handle.",
       SdkStatus::ErrInternal},
      {SdkError::InvalidPathFormat{"/x", "must not start with '/'"}, 3,
       "Invalid path format '/x': must not start with '/'", SdkStatus::ErrInternal},
      {SdkError::PathNotFound{"joint/states"}, 4, "Path not found: joint/states", SdkStatus::ErrNotFound},
      {SdkError::ParamNotSet{"hand.model"}, 5, "Parameter not set: hand.model", SdkStatus::ErrNotFound},
      {SdkError::SchemaMismatch{0x0105, 0x8001, "joint/states"}, 6,
       "Schema mismatch at 'joint/states': expected 0x0105, got 0x8001", SdkStatus::ErrInternal},
      {SdkError::ProfileRequired{"ik/pose", "set a user profile"}, 7,
       "Profile required for 'ik/pose': set a user profile", SdkStatus::ErrInternal},
      {SdkError::DependencyNotMet{"hand/pose", "imu/raw"}, 8,
       "Dependency not met for virtual resource 'hand/pose': missing 'imu/raw'", SdkStatus::ErrInternal},
      {SdkError::AlgorithmError{"diverged"}, 9, "Algorithm error: diverged", SdkStatus::ErrAlgorithm},
      {SdkError::Disconnected{}, 10, "Device disconnected", SdkStatus::ErrDisconnected},
      {SdkError::ConnectionTimeout{}, 11,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
       "configuration 3) Firewall settings",
       SdkStatus::ErrTimeout},
      {SdkError::OperationTimeout{}, 12, "Operation timeout - device not responding", SdkStatus::ErrTimeout},
      {SdkError::SerializeError{}, 13, "Serialization error", SdkStatus::ErrProtocol},
      {SdkError::DeserializeError{"short"}, 14, "Deserialization error: short", SdkStatus::ErrProtocol},
      {SdkError::NoData{}, 15, "No data available", SdkStatus::ErrInternal},
      {SdkError::StreamClosed{}, 16, "Stream closed", SdkStatus::ErrDisconnected},
      {SdkError::UnsupportedOperation{"publish"}, 17, "Unsupported operation: publish", SdkStatus::ErrUnsupported},
      {SdkError::InvalidDeviceName{"a/b", "contains '/'"}, 18, "Invalid device name 'a/b': contains '/'",
       SdkStatus::ErrInternal},
      {SdkError::AccessDenied{"reboot", "ACTION"}, 19,
       "Access denied for 'reboot': resource does not support ACTION operation", SdkStatus::ErrUnsupported},
      {SdkError::ClockJump{-1'500'000, 20}, 20,
       "Client wall clock jumped during sync: utc_delta=-1500000us, mono_delta=20us", SdkStatus::ErrInternal},
      {SdkError::InvalidConfig{"bad"}, 21, "Invalid configuration: bad", SdkStatus::ErrInternal},
      {SdkError::InvalidData{"bad"}, 22, "Invalid data: bad", SdkStatus::ErrInvalidData},
      {SdkError::Internal{"oops"}, 23, "Internal error: oops", SdkStatus::ErrInternal},
      {SdkError::UpgradeAlreadyInProgress{"left"}, 24,
       "Upgrade already in progress for device 'left'. Please wait for the current upgrade to complete.",
       SdkStatus::ErrInternal},
      {SdkError::TactileCalibrationAlreadyInProgress{"left"}, 25,
       "Tactile calibration already in progress for device 'left'. Please wait for the current calibration to "
       "complete.",
       SdkStatus::ErrInternal},
      {SdkError::ExecuteError{"calibrate_tactile", 0x4103, "stopped"}, 26,
       "Execute error [calibrate_tactile] (0x4103): stopped", SdkStatus::ErrCancelled},
      {SdkError::AmbiguousHandedness{Handedness::Right, {"KVK001", "KVK002"}}, 27,
       "Multiple right devices found via scan: [KVK001, KVK002]. Connect by SN explicitly to disambiguate.",
       SdkStatus::ErrInternal},
      {SdkError::SessionAlreadyExists{}, 28,
       "Session already exists on device (another session is active; disconnect and retry after the heartbeat "
       "timeout)",
       SdkStatus::ErrInternal},
      {SdkError::NodeOffline{"F1S2"}, 29,
       "Node offline: the target node is not on the bus, so the request was never sent (check that the node is "
       "connected and powered; retrying will not help): F1S2",
       SdkStatus::ErrNodeOffline},
  };
  return cases;
}

TEST(SdkErrorTest, EveryVariantHasItsPositionTextAndStatus) {
  const auto& cases = text_cases();
  // A variant added without a row here fails at this line, before the loop could pass on an
  // incomplete table.
  ASSERT_EQ(cases.size(), SdkError::kVariantCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.to_string(), c.display);
    // Formatting through fmt must give the same text as to_string, since either may be used to
    // print an error.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // For ExecuteError the status depends on the fields as well: its row expects ErrCancelled
    // because of the operation and code chosen there, while other combinations give ErrInternal.
    EXPECT_EQ(status_from_sdk_error(c.error), c.status);
  }
}

TEST(SdkErrorTest, DisplayEdgeCases) {
  // An empty device list still prints its brackets, so the sentence keeps its shape.
  EXPECT_EQ(SdkError(SdkError::AmbiguousPath{"p", {}}).to_string(),
            "Ambiguous path 'p': multiple devices connected []. Use '/device_name/...' format or operate via "
            "KivoDevice handle.");
  // Schema ids are padded to four hex digits and printed in lower case, unlike the code of
  // ExecuteError below.
  EXPECT_EQ(SdkError(SdkError::SchemaMismatch{0, 0xffff, "a"}).to_string(),
            "Schema mismatch at 'a': expected 0x0000, got 0xffff");
  EXPECT_EQ(SdkError(SdkError::ExecuteError{"calibrate", 7, "m"}).to_string(), "Execute error [calibrate] (0x0007): m");
  // Four digits are a minimum width, not a limit: 7 becomes 0x0007, while 0x1ABCD keeps all five
  // digits, in upper case.
  EXPECT_EQ(SdkError(SdkError::ExecuteError{"calibrate", 0x1ABCD, "m"}).to_string(),
            "Execute error [calibrate] (0x1ABCD): m");
  EXPECT_EQ(SdkError(SdkError::AmbiguousHandedness{Handedness::Left, {"A"}}).to_string(),
            "Multiple left devices found via scan: [A]. Connect by SN explicitly to disambiguate.");
}

TEST(SdkErrorTest, CancelledOnlyForCalibrationCode4103) {
  struct Case {
    const char* operation;
    std::uint32_t code;
    SdkStatus status;
  };
  // Both the operation and the code have to match. calibrate_imu_mount shows that a name merely
  // starting with "calibrate" is not enough, 0x4104 that a neighbouring code is not, and
  // "Calibrate" that the comparison is case-sensitive.
  const Case cases[] = {
      {"calibrate", 0x4103, SdkStatus::ErrCancelled},          {"calibrate_tactile", 0x4103, SdkStatus::ErrCancelled},
      {"calibrate_imu_mount", 0x4103, SdkStatus::ErrInternal}, {"calibrate", 0x4104, SdkStatus::ErrInternal},
      {"Calibrate", 0x4103, SdkStatus::ErrInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(status_from_sdk_error(SdkError::ExecuteError{c.operation, c.code, ""}), c.status);
  }
}

TEST(SdkErrorTest, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(SdkError(SdkError::Disconnected{}).debug_string(), "Disconnected");
  // Quotes and the line break are escaped, which keeps the debug form on one line. In the raw
  // string, \n is a backslash followed by the letter n.
  EXPECT_EQ(SdkError(SdkError::Internal{"say \"hi\"\n"}).debug_string(), R"(Internal("say \"hi\"\n"))");
  // The debug form prints numbers in decimal, so 0x0105 appears as 261 and 0x8001 as 32769, where
  // the display text shows them in hex.
  EXPECT_EQ(SdkError(SdkError::SchemaMismatch{0x0105, 0x8001, "joint/states"}).debug_string(),
            R"(SchemaMismatch { expected: 261, actual: 32769, path: "joint/states" })");
  EXPECT_EQ(SdkError(SdkError::AmbiguousHandedness{Handedness::Right, {"A", "B"}}).debug_string(),
            R"(AmbiguousHandedness { handedness: Right, found_sns: ["A", "B"] })");
  EXPECT_EQ(SdkError(SdkError::ClockJump{-5, 3}).debug_string(), "ClockJump { utc_delta_us: -5, mono_delta_us: 3 }");
  // A single field does not settle the form: this variant names its field in braces, whereas
  // Internal puts its text in plain parentheses.
  EXPECT_EQ(SdkError(SdkError::UpgradeAlreadyInProgress{"x"}).debug_string(),
            R"(UpgradeAlreadyInProgress { device_name: "x" })");
  EXPECT_EQ(SdkError(SdkError::NoData{}).name(), "NoData");
}

// ---- ClientError -> SdkError ----------------------------------------------------

struct ClientCase {
  const char* label;
  CE client;
  // Compared as a whole value, so the fields carried over count as much as the variant.
  SdkError sdk;
};

TEST(SdkErrorTest, FromClientErrorTable) {
  using kivo_client::SessionError;
  using kivo_client::TransportError;
  // Client errors with a counterpart keep their fields; several others become Internal with the
  // client's message as text. Session errors split up: NotEstablished counts as Disconnected,
  // AlreadyExists has its own variant, and the other three become Internal. Some rows lose or
  // change detail: SnNotFound drops the serial number, DeserializeError gets the fixed text "from
  // client", and InvalidPath becomes Internal, not InvalidPathFormat.
  const std::vector<ClientCase> cases = {
      {"Transport", CE(TransportError::ConnectionClosed{}), SdkError::Internal{"Transport error: Connection closed"}},
      {"Protocol", CE::Protocol{"boom"}, SdkError::Internal{"Protocol error: boom"}},
      {"StreamNotFound", CE::StreamNotFound{}, SdkError::Internal{"Stream not found"}},
      {"Session NotEstablished", CE(SessionError::NotEstablished{}), SdkError::Disconnected{}},
      {"Session AlreadyExists", CE(SessionError::AlreadyExists{}), SdkError::SessionAlreadyExists{}},
      {"Session InvalidState", CE(SessionError::InvalidState{"Active", "Closed"}),
       SdkError::Internal{"Session error: Invalid session state: expected Active, got Closed"}},
      {"Session SessionIdMismatch", CE(SessionError::SessionIdMismatch{1, 2}),
       SdkError::Internal{"Session error: Session ID mismatch: expected 1, got 2"}},
      {"Session HeartbeatTimeout", CE(SessionError::HeartbeatTimeout{}),
       SdkError::Internal{"Session error: Heartbeat timeout"}},
      {"DeviceNotFound", CE::DeviceNotFound{}, SdkError::DeviceNotFound{}},
      {"MultipleDevicesFound", CE::MultipleDevicesFound{2, "A, B"},
       SdkError::Internal{"Found 2 devices, please specify SN to connect. Available: A, B"}},
      {"SnNotFound", CE::SnNotFound{"KVJ1"}, SdkError::DeviceNotFound{}},
      {"ConnectionTimeout", CE::ConnectionTimeout{}, SdkError::ConnectionTimeout{}},
      {"OperationTimeout", CE::OperationTimeout{}, SdkError::OperationTimeout{}},
      {"Disconnected", CE::Disconnected{}, SdkError::Disconnected{}},
      {"SchemaMismatch", CE::SchemaMismatch{0x0105, 0x8001, "joint/states"},
       SdkError::SchemaMismatch{0x0105, 0x8001, "joint/states"}},
      {"PathNotFound", CE::PathNotFound{"a/b"}, SdkError::PathNotFound{"a/b"}},
      {"InvalidPath", CE::InvalidPath{"/a"}, SdkError::Internal{"Invalid path format: /a"}},
      {"DeserializeError", CE::DeserializeError{}, SdkError::DeserializeError{"from client"}},
      {"SerializeError", CE::SerializeError{}, SdkError::SerializeError{}},
      {"NoData", CE::NoData{}, SdkError::NoData{}},
      {"CurrentThreadRuntimeNotSupported", CE::CurrentThreadRuntimeNotSupported{},
       SdkError::Internal{"Sync API not supported in current-thread runtime. Please use async API instead."}},
      {"ClockJump", CE::ClockJump{-1, 2}, SdkError::ClockJump{-1, 2}},
      {"InvalidConfig", CE::InvalidConfig{"zero"}, SdkError::InvalidConfig{"zero"}},
      {"Unsupported", CE::Unsupported{"pub"}, SdkError::UnsupportedOperation{"pub"}},
      {"Lagged", CE::Lagged{5}, SdkError::Internal{"Subscription lagged by 5 messages"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SdkError got = SdkError::from_client_error(c.client);
    // The debug form is printed on failure because it names the variant, which the display text
    // does not always show.
    EXPECT_EQ(got, c.sdk) << got.debug_string();
  }
}

TEST(SdkErrorTest, ProtocolTextIsClassifiedByItsWords) {
  // Gives "Device returned error: Invalid argument (0x0002)", the same shape as the Node offline
  // row below.
  const std::string device_error = fmt::format("Device returned error: {} (0x{})", "Invalid argument", "0002");
  struct Case {
    std::string text;
    SdkError expected;
  };
  // Order matters when a message holds several known phrases: an existing session wins over an
  // offline node, and so does InvalidData. Matching is case-sensitive, so "invalid argument" falls
  // through to Internal, as the empty text does. InvalidData and NodeOffline keep the whole
  // message unchanged, SessionAlreadyExists has no field to keep it in, and the Internal fallback
  // puts "Protocol error: " in front.
  const std::vector<Case> cases = {
      {device_error, SdkError::InvalidData{device_error}},
      {"x Session already exists; Node offline", SdkError::SessionAlreadyExists{}},
      {"InvalidData and Node offline", SdkError::InvalidData{"InvalidData and Node offline"}},
      {"status NodeOffline", SdkError::NodeOffline{"status NodeOffline"}},
      {"Device returned error: Node offline (0x0015)",
       SdkError::NodeOffline{"Device returned error: Node offline (0x0015)"}},
      {"invalid argument", SdkError::Internal{"Protocol error: invalid argument"}},
      {"", SdkError::Internal{"Protocol error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SdkError::from_client_error(CE::Protocol{c.text}), c.expected);
  }
  // The message is stored without a prefix, so "Invalid data: " appears once, added when the error
  // is displayed.
  EXPECT_EQ(SdkError::from_client_error(CE::Protocol{device_error}).to_string(), "Invalid data: " + device_error);
  // 21 is 0x15, the code in the Node offline row above, and index 29 is NodeOffline in text_cases.
  // This checks the path from a numeric status, where the text comes from the client and not from
  // this test.
  EXPECT_EQ(SdkError::from_client_error(CE::from_status(21)).index(), 29u);
}

}  // namespace
}  // namespace kivo_sdk
