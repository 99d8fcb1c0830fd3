// The request operations a client device runs over a native connection's
// ProtocolClient: GET, SET, SUB and PUB of one resource on one node. Each
// checks the session first (Session(NotEstablished) without one) and blocks
// the caller by the connection's blocking rule: outside any runtime on the
// connection's runtime, on a multi-threaded worker in place, refused with
// CurrentThreadRuntimeNotSupported on a single-threaded runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_client/device/connection.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_core/result.hpp"

namespace kivo_client::device::protocol_client {

// Session(NotEstablished).
ClientError session_not_established();

// The id of the established session.
kivo::Result<std::uint32_t, ClientError> established_session_id(const ProtocolClient& client);

// Sends one request frame through the message actor and returns its
// response; Protocol UnexpectedResponse {expected, got} for another type.
kivo::Result<kivo_core::proto::WireFrame, ClientError> request(const ProtocolClient& client,
                                                               kivo_core::proto::WireFrame frame,
                                                               std::uint8_t expected);

// GET: the value bytes after the 5-byte response prefix. Protocol errors:
// deserialize error for a short prefix, server error for a non-zero status.
kivo::Result<std::vector<std::uint8_t>, ClientError> get(const ProtocolClient& client, std::uint16_t resource_id,
                                                         std::uint16_t node_id);

// SET: the value bytes as they are, behind the SET prefix.
kivo::Result<kivo::Unit, ClientError> set(const ProtocolClient& client, std::uint16_t resource_id,
                                          std::uint16_t node_id, std::span<const std::uint8_t> value);

// A device action: the SET frame with the value bytes. Its reply is checked
// in order: a type other than SET_RESP is "Unexpected response type:
// expected 0x23, got 0x{}", a short prefix the deserialize error, a non-zero
// status "Server error: {}" (all ClientError::Protocol); a frame that cannot
// be built is "Encode failed: {}".
kivo::Result<kivo::Unit, ClientError> action(const ProtocolClient& client, std::uint16_t resource_id,
                                             std::uint16_t node_id, std::span<const std::uint8_t> value);

// SUB through the stream manager (joins an active subscription of the same
// resource and node): (receiver, stream id). Disconnected without a stream manager.
kivo::Result<std::pair<stream::StreamReceiver, std::uint16_t>, ClientError> subscribe(const ProtocolClient& client,
                                                                                      std::uint16_t resource_id,
                                                                                      std::uint16_t node_id,
                                                                                      std::string path);

// PUB through the stream manager: the stream id the device assigned.
kivo::Result<std::uint16_t, ClientError> publish(const ProtocolClient& client, std::uint16_t resource_id,
                                                 std::uint16_t node_id, std::string path);

// The stream manager's cancel sender; none without a stream manager.
std::optional<stream::CancelSender> cancel_sender(const ProtocolClient& client);

}  // namespace kivo_client::device::protocol_client
