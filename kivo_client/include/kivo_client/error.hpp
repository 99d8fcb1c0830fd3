// Errors of the device client: ClientError, which every public operation
// returns, and the layer errors beneath it (transport, protocol, session,
// Zenoh, bridge). Each is a value holding one of its variants, in a fixed
// order; the texts of to_string() are what callers show and search, so they
// are fixed character for character. debug_string() gives the variant name
// and its payload: `Transport(Io("..."))`, `ClockJump { utc_delta_us: -1 ... }`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo_core/status.hpp"

namespace kivo_client {

using kivo_core::CodecError;
using kivo_core::StatusCode;

namespace detail {

// A closed set of error variants; each variant is a small struct.
template <class... Alts>
class ErrorUnion {
 public:
  using Variant = std::variant<Alts...>;

  template <class V>
    requires(std::is_same_v<std::remove_cvref_t<V>, Alts> || ...)
  ErrorUnion(V&& v) : v_(std::forward<V>(v)) {}

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }
  // Position of the variant in declaration order.
  std::size_t index() const noexcept { return v_.index(); }

  bool operator==(const ErrorUnion&) const = default;

 private:
  Variant v_;
};

}  // namespace detail

// ---- TransportError ------------------------------------------------------------

namespace transport_error {
struct Io {  // "IO error: {}"
  std::string message;
  bool operator==(const Io&) const = default;
};
struct ConnectionClosed {  // "Connection closed"
  bool operator==(const ConnectionClosed&) const = default;
};
struct SendFailed {  // "Send failed"
  bool operator==(const SendFailed&) const = default;
};
struct RecvFailed {  // "Receive failed"
  bool operator==(const RecvFailed&) const = default;
};
struct InvalidAddress {  // "Invalid address: {}"
  std::string address;
  bool operator==(const InvalidAddress&) const = default;
};
}  // namespace transport_error

class TransportError
    : public detail::ErrorUnion<transport_error::Io, transport_error::ConnectionClosed, transport_error::SendFailed,
                                transport_error::RecvFailed, transport_error::InvalidAddress> {
 public:
  using Io = transport_error::Io;
  using ConnectionClosed = transport_error::ConnectionClosed;
  using SendFailed = transport_error::SendFailed;
  using RecvFailed = transport_error::RecvFailed;
  using InvalidAddress = transport_error::InvalidAddress;
  using ErrorUnion::ErrorUnion;

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const TransportError&) const = default;
};

// ---- ProtocolError -------------------------------------------------------------

namespace protocol_error {
struct FrameDecode {  // "Frame decode error: {}" (the codec error's text)
  CodecError error;
  bool operator==(const FrameDecode&) const = default;
};
struct InvalidMagic {  // "Invalid magic byte"
  bool operator==(const InvalidMagic&) const = default;
};
struct InvalidMsgType {  // "Invalid message type: {}"
  std::uint8_t msg_type;
  bool operator==(const InvalidMsgType&) const = default;
};
struct UnexpectedResponse {  // "Unexpected response type: expected {}, got {}"
  std::uint8_t expected;
  std::uint8_t got;
  bool operator==(const UnexpectedResponse&) const = default;
};
struct CrcFailed {  // "CRC check failed"
  bool operator==(const CrcFailed&) const = default;
};
struct SerializeError {  // "Payload serialize error"
  bool operator==(const SerializeError&) const = default;
};
struct DeserializeError {  // "Payload deserialize error"
  bool operator==(const DeserializeError&) const = default;
};
struct ServerError {  // "Device returned error: {} (0x{:04X})"
  StatusCode status;
  bool operator==(const ServerError&) const = default;
};
struct IncompatibleVersion {  // "Incompatible protocol version: device=0x{:02X}, sdk=0x{:02X}"
  std::uint8_t device_version;
  std::uint8_t sdk_version;
  bool operator==(const IncompatibleVersion&) const = default;
};
}  // namespace protocol_error

class ProtocolError
    : public detail::ErrorUnion<protocol_error::FrameDecode, protocol_error::InvalidMagic,
                                protocol_error::InvalidMsgType, protocol_error::UnexpectedResponse,
                                protocol_error::CrcFailed, protocol_error::SerializeError,
                                protocol_error::DeserializeError, protocol_error::ServerError,
                                protocol_error::IncompatibleVersion> {
 public:
  using FrameDecode = protocol_error::FrameDecode;
  using InvalidMagic = protocol_error::InvalidMagic;
  using InvalidMsgType = protocol_error::InvalidMsgType;
  using UnexpectedResponse = protocol_error::UnexpectedResponse;
  using CrcFailed = protocol_error::CrcFailed;
  using SerializeError = protocol_error::SerializeError;
  using DeserializeError = protocol_error::DeserializeError;
  using ServerError = protocol_error::ServerError;
  using IncompatibleVersion = protocol_error::IncompatibleVersion;
  using ErrorUnion::ErrorUnion;

  // ServerError for a non-zero status word of a response; words above 21
  // read as InternalError.
  static ProtocolError from_status(std::uint16_t status_word) noexcept {
    return ServerError{kivo_core::status_from_u16(status_word)};
  }

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const ProtocolError&) const = default;
};

// ---- SessionError --------------------------------------------------------------

namespace session_error {
struct NotEstablished {  // "Session not established"
  bool operator==(const NotEstablished&) const = default;
};
struct AlreadyExists {  // "Session already exists"
  bool operator==(const AlreadyExists&) const = default;
};
struct InvalidState {  // "Invalid session state: expected {}, got {}"
  std::string expected;
  std::string got;
  bool operator==(const InvalidState&) const = default;
};
struct SessionIdMismatch {  // "Session ID mismatch: expected {}, got {}"
  std::uint32_t expected;
  std::uint32_t got;
  bool operator==(const SessionIdMismatch&) const = default;
};
struct HeartbeatTimeout {  // "Heartbeat timeout"
  bool operator==(const HeartbeatTimeout&) const = default;
};
}  // namespace session_error

class SessionError
    : public detail::ErrorUnion<session_error::NotEstablished, session_error::AlreadyExists,
                                session_error::InvalidState, session_error::SessionIdMismatch,
                                session_error::HeartbeatTimeout> {
 public:
  using NotEstablished = session_error::NotEstablished;
  using AlreadyExists = session_error::AlreadyExists;
  using InvalidState = session_error::InvalidState;
  using SessionIdMismatch = session_error::SessionIdMismatch;
  using HeartbeatTimeout = session_error::HeartbeatTimeout;
  using ErrorUnion::ErrorUnion;

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const SessionError&) const = default;
};

// ---- ZenohError ----------------------------------------------------------------

namespace zenoh_error {
struct Query {  // "Zenoh query error: {}"
  std::string message;
  bool operator==(const Query&) const = default;
};
struct NoReply {  // "No reply from Zenoh queryable"
  bool operator==(const NoReply&) const = default;
};
struct Put {  // "Zenoh put error: {}"
  std::string message;
  bool operator==(const Put&) const = default;
};
struct Subscribe {  // "Zenoh subscribe error: {}"
  std::string message;
  bool operator==(const Subscribe&) const = default;
};
}  // namespace zenoh_error

class ZenohError : public detail::ErrorUnion<zenoh_error::Query, zenoh_error::NoReply, zenoh_error::Put,
                                              zenoh_error::Subscribe> {
 public:
  using Query = zenoh_error::Query;
  using NoReply = zenoh_error::NoReply;
  using Put = zenoh_error::Put;
  using Subscribe = zenoh_error::Subscribe;
  using ErrorUnion::ErrorUnion;

  std::string to_string() const;
  bool operator==(const ZenohError&) const = default;
};

// ---- BridgeError ---------------------------------------------------------------

namespace bridge_error {
struct Zenoh {  // "Zenoh error: {}"
  std::string message;
  bool operator==(const Zenoh&) const = default;
};
struct Device {  // "Device error: {}"
  std::string message;
  bool operator==(const Device&) const = default;
};
}  // namespace bridge_error

class BridgeError : public detail::ErrorUnion<bridge_error::Zenoh, bridge_error::Device> {
 public:
  using Zenoh = bridge_error::Zenoh;
  using Device = bridge_error::Device;
  using ErrorUnion::ErrorUnion;

  std::string to_string() const;
  bool operator==(const BridgeError&) const = default;
};

// ---- ClientError ---------------------------------------------------------------

namespace client_error {
struct Transport {  // "Transport error: {}"
  TransportError error;
  bool operator==(const Transport&) const = default;
};
struct Protocol {  // "Protocol error: {}"
  std::string message;
  bool operator==(const Protocol&) const = default;
};
struct StreamNotFound {  // "Stream not found"
  bool operator==(const StreamNotFound&) const = default;
};
struct Session {  // "Session error: {}"
  SessionError error;
  bool operator==(const Session&) const = default;
};
struct DeviceNotFound {  // "No device found"
  bool operator==(const DeviceNotFound&) const = default;
};
struct MultipleDevicesFound {  // "Found {} devices, please specify SN to connect. Available: {}"
  std::uint64_t count;
  std::string sns;
  bool operator==(const MultipleDevicesFound&) const = default;
};
struct SnNotFound {  // "Device with SN '{}' not found"
  std::string sn;
  bool operator==(const SnNotFound&) const = default;
};
struct ConnectionTimeout {
  bool operator==(const ConnectionTimeout&) const = default;
};
struct OperationTimeout {  // "Operation timeout - device not responding"
  bool operator==(const OperationTimeout&) const = default;
};
struct Disconnected {  // "Disconnected"
  bool operator==(const Disconnected&) const = default;
};
struct SchemaMismatch {  // "Schema mismatch for '{}': expected 0x{:04X}, got 0x{:04X}"
  std::uint16_t expected;
  std::uint16_t actual;
  std::string path;
  bool operator==(const SchemaMismatch&) const = default;
};
struct PathNotFound {  // "Resource path not found: {}"
  std::string path;
  bool operator==(const PathNotFound&) const = default;
};
struct InvalidPath {  // "Invalid path format: {}"
  std::string path;
  bool operator==(const InvalidPath&) const = default;
};
struct DeserializeError {  // "Deserialize error"
  bool operator==(const DeserializeError&) const = default;
};
struct SerializeError {  // "Serialize error"
  bool operator==(const SerializeError&) const = default;
};
struct NoData {  // "No data available"
  bool operator==(const NoData&) const = default;
};
struct CurrentThreadRuntimeNotSupported {
  bool operator==(const CurrentThreadRuntimeNotSupported&) const = default;
};
struct ClockJump {  // "Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us"
  std::int64_t utc_delta_us;
  std::int64_t mono_delta_us;
  bool operator==(const ClockJump&) const = default;
};
struct InvalidConfig {  // "Invalid configuration: {}"
  std::string message;
  bool operator==(const InvalidConfig&) const = default;
};
struct Unsupported {  // "Operation not supported by backend: {}"
  std::string message;
  bool operator==(const Unsupported&) const = default;
};
struct Lagged {  // "Subscription lagged by {} messages"
  std::uint64_t skipped;
  bool operator==(const Lagged&) const = default;
};
}  // namespace client_error

class ClientError
    : public detail::ErrorUnion<
          client_error::Transport, client_error::Protocol, client_error::StreamNotFound, client_error::Session,
          client_error::DeviceNotFound, client_error::MultipleDevicesFound, client_error::SnNotFound,
          client_error::ConnectionTimeout, client_error::OperationTimeout, client_error::Disconnected,
          client_error::SchemaMismatch, client_error::PathNotFound, client_error::InvalidPath,
          client_error::DeserializeError, client_error::SerializeError, client_error::NoData,
          client_error::CurrentThreadRuntimeNotSupported, client_error::ClockJump, client_error::InvalidConfig,
          client_error::Unsupported, client_error::Lagged> {
 public:
  using Transport = client_error::Transport;
  using Protocol = client_error::Protocol;
  using StreamNotFound = client_error::StreamNotFound;
  using Session = client_error::Session;
  using DeviceNotFound = client_error::DeviceNotFound;
  using MultipleDevicesFound = client_error::MultipleDevicesFound;
  using SnNotFound = client_error::SnNotFound;
  using ConnectionTimeout = client_error::ConnectionTimeout;
  using OperationTimeout = client_error::OperationTimeout;
  using Disconnected = client_error::Disconnected;
  using SchemaMismatch = client_error::SchemaMismatch;
  using PathNotFound = client_error::PathNotFound;
  using InvalidPath = client_error::InvalidPath;
  using DeserializeError = client_error::DeserializeError;
  using SerializeError = client_error::SerializeError;
  using NoData = client_error::NoData;
  using CurrentThreadRuntimeNotSupported = client_error::CurrentThreadRuntimeNotSupported;
  using ClockJump = client_error::ClockJump;
  using InvalidConfig = client_error::InvalidConfig;
  using Unsupported = client_error::Unsupported;
  using Lagged = client_error::Lagged;
  using ErrorUnion::ErrorUnion;

  // The layer errors convert as they are: Transport and Session keep them.
  ClientError(TransportError e) : ErrorUnion(Transport{std::move(e)}) {}
  ClientError(SessionError e) : ErrorUnion(Session{std::move(e)}) {}

  // Protocol carrying the protocol error's display text.
  static ClientError from_protocol_error(const ProtocolError& e) { return Protocol{e.to_string()}; }
  // Protocol carrying the Zenoh error's display text.
  static ClientError from_zenoh_error(const ZenohError& e) { return Protocol{e.to_string()}; }
  // Protocol for a non-zero status word of a response, through
  // ProtocolError::ServerError.
  static ClientError from_status(std::uint16_t status_word) {
    return from_protocol_error(ProtocolError::from_status(status_word));
  }

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const ClientError&) const = default;
};

}  // namespace kivo_client

// fmt::format("{}", error) gives the display text.
#define KIVO_CLIENT_ERROR_FORMATTER_(T)                                           \
  template <>                                                                     \
  struct fmt::formatter<kivo_client::T> : fmt::formatter<std::string_view> {      \
    template <class Ctx>                                                          \
    auto format(const kivo_client::T& e, Ctx& ctx) const {                        \
      return fmt::formatter<std::string_view>::format(e.to_string(), ctx);        \
    }                                                                             \
  };
KIVO_CLIENT_ERROR_FORMATTER_(TransportError)
KIVO_CLIENT_ERROR_FORMATTER_(ProtocolError)
KIVO_CLIENT_ERROR_FORMATTER_(SessionError)
KIVO_CLIENT_ERROR_FORMATTER_(ZenohError)
KIVO_CLIENT_ERROR_FORMATTER_(BridgeError)
KIVO_CLIENT_ERROR_FORMATTER_(ClientError)
#undef KIVO_CLIENT_ERROR_FORMATTER_
