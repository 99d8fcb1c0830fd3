/*
 * Pins the texts, variant order and conversions of the client's error classes. The text tests walk
 * tables of constructed errors and compare `to_string()`, `debug_string()` and `index()` with
 * literal values, so a reordered variant or one changed word fails here. The conversion tests
 * cover the step between layers: status words, protocol errors and Zenoh errors collapse into the
 * message of `ClientError::Protocol`, while transport and session errors stay structured inside
 * the client error. The tests share the row type but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "kivo_client/error/client_error.hpp"

namespace {

using namespace kivo_client;

// One expected row for an error class `E`. The variant structs in the tables convert implicitly to
// `E`, so a row starts with the bare variant.
template <class E>
struct TextCase {
  E error;
  std::size_t index;  // position in declaration order
  // Must equal `to_string()` exactly, including punctuation and number formatting.
  std::string display;
  // Must equal `debug_string()`: the variant name, then its payload with strings quoted and
  // numbers in decimal.
  std::string debug;
};

TEST(ClientErrorTexts, EveryVariant) {
  // The rows run through indices 0 to 20. SchemaMismatch has two rows because its display pads to
  // four uppercase hex digits while its debug text is decimal: 0x15 reads 0x0015 and 21, 0xABC
  // reads 0x0ABC and 2748. Lagged carries the largest 64-bit unsigned value, which a narrower or
  // signed conversion would print wrongly.
  const TextCase<ClientError> cases[] = {
      {TransportError{TransportError::Io{"broken pipe"}}, 0, "Transport error: IO error: broken pipe",
       R"(Transport(Io("broken pipe")))"},
      {ClientError::Protocol{"Encode failed: BufferTooSmall"}, 1, "Protocol error: Encode failed: BufferTooSmall",
       R"(Protocol("Encode failed: BufferTooSmall"))"},
      {ClientError::StreamNotFound{}, 2, "Stream not found", "StreamNotFound"},
      {SessionError{SessionError::NotEstablished{}}, 3, "Session error: Session not established",
       "Session(NotEstablished)"},
      {ClientError::DeviceNotFound{}, 4, "No device found", "DeviceNotFound"},
      {ClientError::MultipleDevicesFound{2, "A1, B2"}, 5,
       "Found 2 devices, please specify SN to connect. Available: A1, B2",
       R"(MultipleDevicesFound { count: 2, sns: "A1, B2" })"},
      {ClientError::SnNotFound{"X.9"}, 6, "Device with SN 'X.9' not found", R"(SnNotFound { sn: "X.9" })"},
      {ClientError::ConnectionTimeout{}, 7,
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
       "configuration 3) Firewall settings",
       "ConnectionTimeout"},
      {ClientError::OperationTimeout{}, 8, "Operation timeout - device not responding", "OperationTimeout"},
      {ClientError::Disconnected{}, 9, "Disconnected", "Disconnected"},
      {ClientError::SchemaMismatch{0x15, 0x100, "imu_data/index"}, 10,
       "Schema mismatch for 'imu_data/index': expected 0x0015, got 0x0100",
       R"(SchemaMismatch { expected: 21, actual: 256, path: "imu_data/index" })"},
      {ClientError::SchemaMismatch{0xABC, 0xFFFF, "p"}, 10, "Schema mismatch for 'p': expected 0x0ABC, got 0xFFFF",
       R"(SchemaMismatch { expected: 2748, actual: 65535, path: "p" })"},
      {ClientError::PathNotFound{"joint/x"}, 11, "Resource path not found: joint/x", R"(PathNotFound("joint/x"))"},
      {ClientError::InvalidPath{"//"}, 12, "Invalid path format: //", R"(InvalidPath("//"))"},
      {ClientError::DeserializeError{}, 13, "Deserialize error", "DeserializeError"},
      {ClientError::SerializeError{}, 14, "Serialize error", "SerializeError"},
      {ClientError::NoData{}, 15, "No data available", "NoData"},
      {ClientError::CurrentThreadRuntimeNotSupported{}, 16,
       "Sync API not supported in current-thread runtime. Please use async API instead.",
       "CurrentThreadRuntimeNotSupported"},
      {ClientError::ClockJump{-1500000, 42}, 17,
       "Client wall clock jumped during sync: utc_delta=-1500000us, mono_delta=42us",
       "ClockJump { utc_delta_us: -1500000, mono_delta_us: 42 }"},
      {ClientError::InvalidConfig{"interval out of range"}, 18, "Invalid configuration: interval out of range",
       R"(InvalidConfig("interval out of range"))"},
      {ClientError::Unsupported{"SET not supported for x"}, 19,
       "Operation not supported by backend: SET not supported for x", R"(Unsupported("SET not supported for x"))"},
      {ClientError::Lagged{18446744073709551615ull}, 20, "Subscription lagged by 18446744073709551615 messages",
       "Lagged(18446744073709551615)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Rows have no name, so the display text is streamed to tell which one has the wrong index.
    EXPECT_EQ(c.error.index(), c.index) << c.display;
    // Formatting through fmt has to give the display text, not the debug one.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// The same checks one layer down. These errors are tested on their own, without the prefix such as
// "Transport error: " that the client error puts in front.
TEST(ClientErrorTexts, LayerErrors) {
  // The Io row uses the raw-string delimiter `x` because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const TextCase<TransportError> transport[] = {
      {TransportError::Io{"No such file or directory (os error 2)"}, 0,
       "IO error: No such file or directory (os error 2)", R"x(Io("No such file or directory (os error 2)"))x"},
      {TransportError::ConnectionClosed{}, 1, "Connection closed", "ConnectionClosed"},
      {TransportError::SendFailed{}, 2, "Send failed", "SendFailed"},
      {TransportError::RecvFailed{}, 3, "Receive failed", "RecvFailed"},
      {TransportError::InvalidAddress{"1.2.3:x"}, 4, "Invalid address: 1.2.3:x", R"(InvalidAddress("1.2.3:x"))"},
  };
  for (const auto& c : transport) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.index(), c.index);
  }

  // Number formats differ by variant: message types print in decimal in both texts (0x99 is 153),
  // while versions display as two uppercase hex digits and debug as decimal (0x20 is 32).
  // ServerError displays the status description with its code, but its debug text holds only the
  // enumerator name.
  const TextCase<ProtocolError> protocol[] = {
      {ProtocolError::FrameDecode{CodecError::ChecksumError}, 0, "Frame decode error: Checksum error",
       "FrameDecode(ChecksumError)"},
      {ProtocolError::InvalidMagic{}, 1, "Invalid magic byte", "InvalidMagic"},
      {ProtocolError::InvalidMsgType{0x99}, 2, "Invalid message type: 153", "InvalidMsgType(153)"},
      {ProtocolError::UnexpectedResponse{0x0D, 0x05}, 3, "Unexpected response type: expected 13, got 5",
       "UnexpectedResponse { expected: 13, got: 5 }"},
      {ProtocolError::CrcFailed{}, 4, "CRC check failed", "CrcFailed"},
      {ProtocolError::SerializeError{}, 5, "Payload serialize error", "SerializeError"},
      {ProtocolError::DeserializeError{}, 6, "Payload deserialize error", "DeserializeError"},
      {ProtocolError::ServerError{StatusCode::SessionAlreadyExists}, 7,
       "Device returned error: Session already exists (0x0013)", "ServerError { status: SessionAlreadyExists }"},
      {ProtocolError::IncompatibleVersion{0x20, 0x01}, 8, "Incompatible protocol version: device=0x20, sdk=0x01",
       "IncompatibleVersion { device_version: 32, sdk_version: 1 }"},
      {ProtocolError::IncompatibleVersion{0x0A, 0xFF}, 8, "Incompatible protocol version: device=0x0A, sdk=0xFF",
       "IncompatibleVersion { device_version: 10, sdk_version: 255 }"},
  };
  for (const auto& c : protocol) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.index(), c.index);
  }

  // The mismatch row uses the largest 32-bit unsigned id, which would come out as -1 if it were
  // ever formatted as signed.
  const TextCase<SessionError> session[] = {
      {SessionError::NotEstablished{}, 0, "Session not established", "NotEstablished"},
      {SessionError::AlreadyExists{}, 1, "Session already exists", "AlreadyExists"},
      {SessionError::InvalidState{"Established", "Idle"}, 2, "Invalid session state: expected Established, got Idle",
       R"(InvalidState { expected: "Established", got: "Idle" })"},
      {SessionError::SessionIdMismatch{4294967295u, 7}, 3, "Session ID mismatch: expected 4294967295, got 7",
       "SessionIdMismatch { expected: 4294967295, got: 7 }"},
      {SessionError::HeartbeatTimeout{}, 4, "Heartbeat timeout", "HeartbeatTimeout"},
  };
  for (const auto& c : session) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.index(), c.index);
  }

  // These rows carry no index of their own: the loop takes the row position as the expected
  // `index()`, so they must stay in declaration order with one row per variant.
  const std::pair<ZenohError, std::string> zenoh[] = {
      {ZenohError::Query{"timeout"}, "Zenoh query error: timeout"},
      {ZenohError::NoReply{}, "No reply from Zenoh queryable"},
      {ZenohError::Put{"closed"}, "Zenoh put error: closed"},
      {ZenohError::Subscribe{"denied"}, "Zenoh subscribe error: denied"},
  };
  for (std::size_t i = 0; i < std::size(zenoh); ++i) {
    EXPECT_EQ(zenoh[i].first.to_string(), zenoh[i].second);
    EXPECT_EQ(zenoh[i].first.index(), i);
  }

  // A bridge runtime failure has no variant of its own here; it travels as the text of Device,
  // behind the prefix "Device error: ".
  const BridgeError runtime = BridgeError::Device{"Bridge runtime: out of threads"};
  EXPECT_EQ(runtime.to_string(), "Device error: Bridge runtime: out of threads");
  EXPECT_EQ(BridgeError(BridgeError::Zenoh{"x"}).to_string(), "Zenoh error: x");
  EXPECT_EQ(runtime.index(), 1u);
}

// Text inside a debug string is escaped, so quotes or control characters in a message cannot be
// confused with the quoting around it.
TEST(ClientErrorTexts, DebugQuotesEscapeTheText) {
  // The control byte stands last because a `\x` escape takes in every hex digit that follows it.
  const ClientError e = ClientError::Protocol{"a \"b\" \\ c\nd\x01"};
  EXPECT_EQ(e.debug_string(), R"(Protocol("a \"b\" \\ c\nd\u{1}"))");
}

// Follows a raw 16-bit status word through `from_status` into the message of a Protocol error.
TEST(ClientErrorConversions, StatusWordsBecomeProtocolTexts) {
  struct Case {
    std::uint16_t word;
    std::string text;
  };
  // Words 2, 3, 19 and 21 keep their own description and code (19 is 0x0013). Words 22, 0x0063 and
  // 0xFFFF fall back to the internal error, and the text then shows 0x0001, so the word that was
  // received is lost.
  const Case cases[] = {
      {19, "Device returned error: Session already exists (0x0013)"},
      {2, "Device returned error: Invalid argument (0x0002)"},
      {21, "Device returned error: Node offline (0x0015)"},
      {22, "Device returned error: Internal error (0x0001)"},
      {0x0063, "Device returned error: Internal error (0x0001)"},
      {0xFFFF, "Device returned error: Internal error (0x0001)"},
      {3, "Device returned error: Resource not found (0x0003)"},
  };
  for (const auto& c : cases) {
    const ClientError e = ClientError::from_status(c.word);
    // Fatal on purpose: the next line dereferences the result of `get_if`, which needs the
    // Protocol variant.
    ASSERT_TRUE(e.is<ClientError::Protocol>());
    EXPECT_EQ(e.get_if<ClientError::Protocol>()->message, c.text);
    EXPECT_EQ(e.to_string(), "Protocol error: " + c.text);
  }
  // The fallback already happens in ProtocolError, where the status is still a structured value
  // and not yet text.
  EXPECT_EQ(ProtocolError::from_status(0x63), ProtocolError(ProtocolError::ServerError{StatusCode::InternalError}));
}

TEST(ClientErrorConversions, LayerErrorsKeepOrFlattenTheirPayload) {
  // Transport and Session keep the structured error.
  const ClientError t = TransportError{TransportError::SendFailed{}};
  ASSERT_TRUE(t.is<ClientError::Transport>());
  // The inner error compares equal to the original, so a caller can still branch on the exact
  // transport failure after the conversion.
  EXPECT_EQ(t.get_if<ClientError::Transport>()->error, TransportError(TransportError::SendFailed{}));
  const ClientError s = SessionError{SessionError::AlreadyExists{}};
  ASSERT_TRUE(s.is<ClientError::Session>());
  EXPECT_TRUE(s.get_if<ClientError::Session>()->error.is<SessionError::AlreadyExists>());

  // Protocol and Zenoh errors become their display text.
  EXPECT_EQ(ClientError::from_protocol_error(ProtocolError::UnexpectedResponse{0x0D, 0x05}),
            ClientError(ClientError::Protocol{"Unexpected response type: expected 13, got 5"}));
  // Once flattened, NoReply can be told from other Protocol errors only by its message.
  EXPECT_EQ(ClientError::from_zenoh_error(ZenohError::NoReply{}),
            ClientError(ClientError::Protocol{"No reply from Zenoh queryable"}));

  // Copies are independent values; errors travel as Result error values.
  ClientError a = ClientError::PathNotFound{"a"};
  ClientError b = a;
  // Assigning to the copy must leave `a` alone; shared payload storage would make the next check
  // see "b".
  b = ClientError::PathNotFound{"b"};
  EXPECT_EQ(a.get_if<ClientError::PathNotFound>()->path, "a");
  kivo::Result<int, ClientError> r = kivo::err(ClientError::Disconnected{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ClientError::Disconnected>());
}

}  // namespace
