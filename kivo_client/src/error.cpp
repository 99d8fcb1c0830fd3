#include "kivo_client/error.hpp"

#include "kivo_core/error_def/debug_text.hpp"
#include "kivo_core/overload.hpp"

namespace kivo_client {
namespace {

using kivo_core::Overload;

// A text payload as the debug rendering shows it: quoted, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out;
  kivo_core::error_def::append_debug(out, s);
  return out;
}

}  // namespace

// ---- TransportError ------------------------------------------------------------

std::string TransportError::to_string() const {
  return std::visit(Overload{
                        [](const Io& e) { return fmt::format("IO error: {}", e.message); },
                        [](const ConnectionClosed&) { return std::string("Connection closed"); },
                        [](const SendFailed&) { return std::string("Send failed"); },
                        [](const RecvFailed&) { return std::string("Receive failed"); },
                        [](const InvalidAddress& e) { return fmt::format("Invalid address: {}", e.address); },
                    },
                    variant());
}

std::string TransportError::debug_string() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Io(" + debug_quoted(e.message) + ")"; },
                        [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
                        [](const SendFailed&) { return std::string("SendFailed"); },
                        [](const RecvFailed&) { return std::string("RecvFailed"); },
                        [](const InvalidAddress& e) { return "InvalidAddress(" + debug_quoted(e.address) + ")"; },
                    },
                    variant());
}

// ---- ProtocolError -------------------------------------------------------------

std::string ProtocolError::to_string() const {
  return std::visit(
      Overload{
          [](const FrameDecode& e) { return fmt::format("Frame decode error: {}", kivo_core::to_string(e.error)); },
          [](const InvalidMagic&) { return std::string("Invalid magic byte"); },
          [](const InvalidMsgType& e) { return fmt::format("Invalid message type: {}", e.msg_type); },
          [](const UnexpectedResponse& e) {
            return fmt::format("Unexpected response type: expected {}, got {}", e.expected, e.got);
          },
          [](const CrcFailed&) { return std::string("CRC check failed"); },
          [](const SerializeError&) { return std::string("Payload serialize error"); },
          [](const DeserializeError&) { return std::string("Payload deserialize error"); },
          [](const ServerError& e) {
            return fmt::format("Device returned error: {} (0x{:04X})", kivo_core::to_string(e.status),
                               static_cast<std::uint16_t>(e.status));
          },
          [](const IncompatibleVersion& e) {
            return fmt::format("Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}", e.device_version,
                               e.sdk_version);
          },
      },
      variant());
}

std::string ProtocolError::debug_string() const {
  return std::visit(
      Overload{
          [](const FrameDecode& e) { return fmt::format("FrameDecode({})", kivo_core::debug_name(e.error)); },
          [](const InvalidMagic&) { return std::string("InvalidMagic"); },
          [](const InvalidMsgType& e) { return fmt::format("InvalidMsgType({})", e.msg_type); },
          [](const UnexpectedResponse& e) {
            return fmt::format("UnexpectedResponse {{ expected: {}, got: {} }}", e.expected, e.got);
          },
          [](const CrcFailed&) { return std::string("CrcFailed"); },
          [](const SerializeError&) { return std::string("SerializeError"); },
          [](const DeserializeError&) { return std::string("DeserializeError"); },
          [](const ServerError& e) {
            return fmt::format("ServerError {{ status: {} }}", kivo_core::debug_name(e.status));
          },
          [](const IncompatibleVersion& e) {
            return fmt::format("IncompatibleVersion {{ device_version: {}, sdk_version: {} }}", e.device_version,
                               e.sdk_version);
          },
      },
      variant());
}

// ---- SessionError --------------------------------------------------------------

std::string SessionError::to_string() const {
  return std::visit(Overload{
                        [](const NotEstablished&) { return std::string("Session not established"); },
                        [](const AlreadyExists&) { return std::string("Session already exists"); },
                        [](const InvalidState& e) {
                          return fmt::format("Invalid session state: expected {}, got {}", e.expected, e.got);
                        },
                        [](const SessionIdMismatch& e) {
                          return fmt::format("Session ID mismatch: expected {}, got {}", e.expected, e.got);
                        },
                        [](const HeartbeatTimeout&) { return std::string("Heartbeat timeout"); },
                    },
                    variant());
}

std::string SessionError::debug_string() const {
  return std::visit(Overload{
                        [](const NotEstablished&) { return std::string("NotEstablished"); },
                        [](const AlreadyExists&) { return std::string("AlreadyExists"); },
                        [](const InvalidState& e) {
                          return "InvalidState { expected: " + debug_quoted(e.expected) + ", got: " + debug_quoted(e.got) + " }";
                        },
                        [](const SessionIdMismatch& e) {
                          return fmt::format("SessionIdMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
                        },
                        [](const HeartbeatTimeout&) { return std::string("HeartbeatTimeout"); },
                    },
                    variant());
}

// ---- ZenohError, BridgeError ---------------------------------------------------

std::string ZenohError::to_string() const {
  return std::visit(Overload{
                        [](const Query& e) { return fmt::format("Zenoh query error: {}", e.message); },
                        [](const NoReply&) { return std::string("No reply from Zenoh queryable"); },
                        [](const Put& e) { return fmt::format("Zenoh put error: {}", e.message); },
                        [](const Subscribe& e) { return fmt::format("Zenoh subscribe error: {}", e.message); },
                    },
                    variant());
}

std::string BridgeError::to_string() const {
  return std::visit(Overload{
                        [](const Zenoh& e) { return fmt::format("Zenoh error: {}", e.message); },
                        [](const Device& e) { return fmt::format("Device error: {}", e.message); },
                    },
                    variant());
}

// ---- ClientError ---------------------------------------------------------------

std::string ClientError::to_string() const {
  return std::visit(
      Overload{
          [](const Transport& e) { return fmt::format("Transport error: {}", e.error.to_string()); },
          [](const Protocol& e) { return fmt::format("Protocol error: {}", e.message); },
          [](const StreamNotFound&) { return std::string("Stream not found"); },
          [](const Session& e) { return fmt::format("Session error: {}", e.error.to_string()); },
          [](const DeviceNotFound&) { return std::string("No device found"); },
          [](const MultipleDevicesFound& e) {
            return fmt::format("Found {} devices, please specify SN to connect. Available: {}", e.count, e.sns);
          },
          [](const SnNotFound& e) { return fmt::format("Device with SN '{}' not found", e.sn); },
          [](const ConnectionTimeout&) {
            return std::string(
                "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
                "configuration 3) Firewall settings");
          },
          [](const OperationTimeout&) { return std::string("Operation timeout - device not responding"); },
          [](const Disconnected&) { return std::string("Disconnected"); },
          [](const SchemaMismatch& e) {
            return fmt::format("Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}", e.path, e.expected,
                               e.actual);
          },
          [](const PathNotFound& e) { return fmt::format("Resource path not found: {}", e.path); },
          [](const InvalidPath& e) { return fmt::format("Invalid path format: {}", e.path); },
          [](const DeserializeError&) { return std::string("Deserialize error"); },
          [](const SerializeError&) { return std::string("Serialize error"); },
          [](const NoData&) { return std::string("No data available"); },
          [](const CurrentThreadRuntimeNotSupported&) {
            return std::string(
                "Sync API not supported in current-thread runtime. Please use async API instead.");
          },
          [](const ClockJump& e) {
            return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us",
                               e.utc_delta_us, e.mono_delta_us);
          },
          [](const InvalidConfig& e) { return fmt::format("Invalid configuration: {}", e.message); },
          [](const Unsupported& e) { return fmt::format("Operation not supported by backend: {}", e.message); },
          [](const Lagged& e) { return fmt::format("Subscription lagged by {} messages", e.skipped); },
      },
      variant());
}

std::string ClientError::debug_string() const {
  return std::visit(
      Overload{
          [](const Transport& e) { return "Transport(" + e.error.debug_string() + ")"; },
          [](const Protocol& e) { return "Protocol(" + debug_quoted(e.message) + ")"; },
          [](const StreamNotFound&) { return std::string("StreamNotFound"); },
          [](const Session& e) { return "Session(" + e.error.debug_string() + ")"; },
          [](const DeviceNotFound&) { return std::string("DeviceNotFound"); },
          [](const MultipleDevicesFound& e) {
            return fmt::format("MultipleDevicesFound {{ count: {}, sns: {} }}", e.count, debug_quoted(e.sns));
          },
          [](const SnNotFound& e) { return "SnNotFound { sn: " + debug_quoted(e.sn) + " }"; },
          [](const ConnectionTimeout&) { return std::string("ConnectionTimeout"); },
          [](const OperationTimeout&) { return std::string("OperationTimeout"); },
          [](const Disconnected&) { return std::string("Disconnected"); },
          [](const SchemaMismatch& e) {
            return fmt::format("SchemaMismatch {{ expected: {}, actual: {}, path: {} }}", e.expected, e.actual,
                               debug_quoted(e.path));
          },
          [](const PathNotFound& e) { return "PathNotFound(" + debug_quoted(e.path) + ")"; },
          [](const InvalidPath& e) { return "InvalidPath(" + debug_quoted(e.path) + ")"; },
          [](const DeserializeError&) { return std::string("DeserializeError"); },
          [](const SerializeError&) { return std::string("SerializeError"); },
          [](const NoData&) { return std::string("NoData"); },
          [](const CurrentThreadRuntimeNotSupported&) { return std::string("CurrentThreadRuntimeNotSupported"); },
          [](const ClockJump& e) {
            return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", e.utc_delta_us,
                               e.mono_delta_us);
          },
          [](const InvalidConfig& e) { return "InvalidConfig(" + debug_quoted(e.message) + ")"; },
          [](const Unsupported& e) { return "Unsupported(" + debug_quoted(e.message) + ")"; },
          [](const Lagged& e) { return fmt::format("Lagged({})", e.skipped); },
      },
      variant());
}

}  // namespace kivo_client
