// ClientError -> SdkError.
#include <string>
#include <utility>

#include "kivo_core/overload.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk {
namespace {

using kivo_core::Overload;

// A protocol text by the status words it names; the first hit decides.
SdkError classify_protocol_text(std::string text) {
  // A case-sensitive search anywhere in the text, so a word inside a longer message also counts.
  const auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  // The order of the tests matters: a text with both "InvalidData" and "NodeOffline" becomes
  // InvalidData. This first case drops the text, while the next two keep it.
  if (has("Session already exists")) return SdkError::SessionAlreadyExists{};
  if (has("InvalidData") || has("Invalid argument")) return SdkError::InvalidData{std::move(text)};
  if (has("NodeOffline") || has("Node offline")) return SdkError::NodeOffline{std::move(text)};
  // The text is still whole here, because the moves above sit in branches that return.
  return SdkError::Internal{"Protocol error: " + text};
}

}  // namespace

// Picks a handler by the variant that the client error holds. A handler for a named type is
// preferred to the generic one at the end, so a client variant without its own handler still
// compiles and becomes Internal with the client's text. The connection, device and timeout cases
// carry no detail over.
SdkError SdkError::from_client_error(kivo_client::ClientError e) {
  using CE = kivo_client::ClientError;
  // Texts are moved out of the client error where the SDK error keeps them.
  auto& v = const_cast<CE::Variant&>(e.variant());  // e is this function's own copy
  // v is not const, so the handlers can bind by plain reference and their moves really take the
  // strings instead of copying them.
  return std::visit(Overload{
                        [&](CE::Protocol& p) -> SdkError { return classify_protocol_text(std::move(p.message)); },
                        [&](CE::Session& s) -> SdkError {
                          // Two session errors have a counterpart in the SDK; the others fall
                          // through to Internal.
                          if (s.error.is<kivo_client::SessionError::NotEstablished>()) return Disconnected{};
                          if (s.error.is<kivo_client::SessionError::AlreadyExists>()) return SessionAlreadyExists{};
                          // Nothing has been moved out of e on this path, so its text is complete.
                          // The generic handler relies on the same.
                          return Internal{e.to_string()};
                        },
                        [](CE::DeviceNotFound&) -> SdkError { return DeviceNotFound{}; },
                        [](CE::SnNotFound&) -> SdkError { return DeviceNotFound{}; },
                        [](CE::ConnectionTimeout&) -> SdkError { return ConnectionTimeout{}; },
                        [](CE::OperationTimeout&) -> SdkError { return OperationTimeout{}; },
                        [](CE::Disconnected&) -> SdkError { return Disconnected{}; },
                        [](CE::SchemaMismatch& m) -> SdkError {
                          // The two schema values are passed on in the order expected, actual;
                          // only the path is moved.
                          return SchemaMismatch{m.expected, m.actual, std::move(m.path)};
                        },
                        [](CE::PathNotFound& p) -> SdkError { return PathNotFound{std::move(p.path)}; },
                        [](CE::DeserializeError&) -> SdkError { return DeserializeError{"from client"}; },
                        [](CE::SerializeError&) -> SdkError { return SerializeError{}; },
                        [](CE::NoData&) -> SdkError { return NoData{}; },
                        [](CE::ClockJump& c) -> SdkError {
                          // Both deltas are passed on unchanged, in microseconds as their names
                          // say, with the UTC one first.
                          return ClockJump{c.utc_delta_us, c.mono_delta_us};
                        },
                        [](CE::InvalidConfig& c) -> SdkError { return InvalidConfig{std::move(c.message)}; },
                        [](CE::Unsupported& u) -> SdkError { return UnsupportedOperation{std::move(u.message)}; },
                        // Transport, StreamNotFound, MultipleDevicesFound, InvalidPath,
                        // CurrentThreadRuntimeNotSupported, Lagged: the client's own text.
                        [&](auto&) -> SdkError { return Internal{e.to_string()}; },
                    },
                    v);
}

}  // namespace kivo_sdk
