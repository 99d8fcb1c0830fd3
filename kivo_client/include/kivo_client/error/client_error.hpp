// Errors of the device client: ClientError, which every public operation
// returns, and the layer errors beneath it (transport, protocol, session,
// Zenoh, bridge). Each is a value holding one of its variants, in a fixed
// order; the variants, their payloads and texts are declared once, in the
// .def files of error/, and each variant is a struct in the type's own
// namespace (transport_error, ...), also reachable as TransportError::Name.
// The texts of to_string() are what callers show and search, so they are
// fixed character for character. debug_string() gives the variant name and
// its payload: `Transport(Io("..."))`, `ClockJump { utc_delta_us: -1 ... }`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/status.hpp"

namespace kivo_client {

using kivo_core::CodecError;
using kivo_core::StatusCode;

// ---- TransportError ------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/transport_error.def"
#define KIVO_ERROR_NS transport_error
#define KIVO_ERROR_CLASS TransportError
#include "kivo_core/error_def/type.inc"

// ---- ProtocolError -------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/protocol_error.def"
#define KIVO_ERROR_NS protocol_error
#define KIVO_ERROR_CLASS ProtocolError
#include "kivo_core/error_def/variants.inc"

class ProtocolError : public kivo_core::error_def::ErrorValue<protocol_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // ServerError for a non-zero status word of a response; words above 21
  // read as InternalError.
  static ProtocolError from_status(std::uint16_t status_word) noexcept {
    return ServerError{kivo_core::status_from_u16(status_word)};
  }
};

// ---- SessionError --------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/session_error.def"
#define KIVO_ERROR_NS session_error
#define KIVO_ERROR_CLASS SessionError
#include "kivo_core/error_def/type.inc"

// ---- ZenohError ----------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/zenoh_error.def"
#define KIVO_ERROR_NS zenoh_error
#define KIVO_ERROR_CLASS ZenohError
#include "kivo_core/error_def/type.inc"

// ---- BridgeError ---------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/bridge_error.def"
#define KIVO_ERROR_NS bridge_error
#define KIVO_ERROR_CLASS BridgeError
#include "kivo_core/error_def/type.inc"

// ---- ClientError ---------------------------------------------------------------

#define KIVO_ERROR_DEF "kivo_client/error/client_error.def"
#define KIVO_ERROR_NS client_error
#define KIVO_ERROR_CLASS ClientError
#include "kivo_core/error_def/variants.inc"

class ClientError : public kivo_core::error_def::ErrorValue<client_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // The layer errors convert as they are: Transport and Session keep them.
  ClientError(TransportError e) : ClientError(Transport{std::move(e)}) {}
  ClientError(SessionError e) : ClientError(Session{std::move(e)}) {}

  // Protocol carrying the protocol error's display text.
  static ClientError from_protocol_error(const ProtocolError& e) { return Protocol{e.to_string()}; }
  // Protocol carrying the Zenoh error's display text.
  static ClientError from_zenoh_error(const ZenohError& e) { return Protocol{e.to_string()}; }
  // Protocol for a non-zero status word of a response, through
  // ProtocolError::ServerError.
  static ClientError from_status(std::uint16_t status_word) {
    return from_protocol_error(ProtocolError::from_status(status_word));
  }
};

}  // namespace kivo_client
