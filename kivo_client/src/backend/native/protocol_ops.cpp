/*
 * Runs the native protocol's operations as blocking calls: an operation that talks to the device
 * first checks that the session is established, then blocks the calling thread on a coroutine in
 * the client's runtime. Gets, sets and actions build a frame with the session id, send it through
 * the message actor and check the reply's type before its status. Subscribing and publishing go
 * through the stream manager instead, which a client may lack. The coroutines take their arguments
 * by value, so what they use lives in their own frame while they are suspended.
 */
#include "kivo_client/backend/native/protocol_ops.hpp"

#include <fmt/format.h>

#include "device/blocking.hpp"
#include "kivo_client/frames.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client::device::protocol_client {

namespace {

namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
using Frame = proto::WireFrame;

// Sends one frame and accepts only a reply of the `expected` message type. An error of the
// exchange itself is passed on unchanged; a reply of another type becomes UnexpectedResponse with
// both type numbers.
rt::Task<kivo::Result<Frame, ClientError>> request_task(message::MessageActorHandle actor, Frame frame,
                                                        std::uint8_t expected) {
  auto exchange = actor.request_frame(std::move(frame));
  auto exchanged = co_await std::move(exchange);
  auto response = KIVO_CO_TRY(std::move(exchanged));
  const std::uint8_t got = response.header.msg_type;
  if (got != expected) {
    co_return kivo::err(ClientError::from_protocol_error(ProtocolError::UnexpectedResponse{expected, got}));
  }
  co_return std::move(response);
}

// Like request_task but without the type check: action() makes that check itself, because it
// reports a wrong type as a text message.
rt::Task<kivo::Result<Frame, ClientError>> exchange_task(message::MessageActorHandle actor, Frame frame) {
  auto exchange = actor.request_frame(std::move(frame));
  auto exchanged = co_await std::move(exchange);
  co_return std::move(exchanged);
}

rt::Task<kivo::Result<std::pair<stream::StreamReceiver, std::uint16_t>, ClientError>> subscribe_task(
    stream::StreamManager manager, std::string path, std::uint16_t resource_id, std::uint16_t node_id) {
  auto sub = manager.subscribe(std::move(path), resource_id, node_id);
  auto r = co_await std::move(sub);
  // The manager yields the id first and the receiver second; the pair is turned round here because
  // callers expect the receiver first.
  auto [stream_id, receiver] = KIVO_CO_TRY(std::move(r));
  co_return std::pair<stream::StreamReceiver, std::uint16_t>(std::move(receiver), stream_id);
}

rt::Task<kivo::Result<std::uint16_t, ClientError>> publish_task(stream::StreamManager manager, std::string path,
                                                                std::uint16_t resource_id, std::uint16_t node_id) {
  auto pub = manager.publish(std::move(path), resource_id, node_id);
  auto r = co_await std::move(pub);
  co_return r;
}

ClientError protocol_error(ProtocolError e) { return ClientError::from_protocol_error(e); }

}  // namespace

ClientError session_not_established() {
  // Made once: g++ 12 with sanitizers misreads the variant moves of building it in place.
  // Never destroyed: link threads may still copy it while the process exits.
  static const auto* e = new ClientError(SessionError(SessionError::NotEstablished{}));
  return *e;
}

// Both conditions have to hold: an id of 7 in another phase fails, and so does an established
// phase with id 0. The answer describes the moment of the read; the session may still end before
// the request goes out.
kivo::Result<std::uint32_t, ClientError> established_session_id(const ProtocolClient& client) {
  const auto s = client.session->read();
  if (s.state != SessionPhase::Established || s.session_id == 0) return kivo::err(session_not_established());
  return s.session_id;
}

kivo::Result<Frame, ClientError> request(const ProtocolClient& client, Frame frame, std::uint8_t expected) {
  // Only the check matters here and the id is dropped, since the caller has already built its
  // frame with one.
  KIVO_TRY(established_session_id(client));
  return detail::block_on(client.runtime, request_task(client.actor, std::move(frame), expected));
}

// Returns the bytes behind the response's fixed prefix. The order of checks matters: message type,
// then a readable prefix, then a zero status, and only then is the rest taken as the value.
kivo::Result<std::vector<std::uint8_t>, ClientError> get(const ProtocolClient& client, std::uint16_t resource_id,
                                                         std::uint16_t node_id) {
  const std::uint32_t session_id = KIVO_TRY(established_session_id(client));
  const auto frame = KIVO_TRY(build_request_frame(session_id, node_id, 0, resource_id).map_err(protocol_error));
  auto response = KIVO_TRY(detail::block_on(client.runtime, request_task(client.actor, frame, proto::msg::kGetResp)));
  const auto payload = response.payload();
  const auto prefix = proto::parse_get_response_status(payload);
  if (!prefix) return kivo::err(protocol_error(ProtocolError::DeserializeError{}));
  if (prefix->status != 0) return kivo::err(ClientError::from_status(prefix->status));
  // A payload that ends with the prefix gives an empty vector, which is a successful read of an
  // empty value.
  const auto value = payload.subspan(proto::kGetPrefixLen);
  return std::vector<std::uint8_t>(value.begin(), value.end());
}

// Any nonzero status becomes the matching client error. Bytes after the status are ignored, so a
// caller that needs the reply's body has to use request(), as the rate request does.
kivo::Result<kivo::Unit, ClientError> set(const ProtocolClient& client, std::uint16_t resource_id,
                                          std::uint16_t node_id, std::span<const std::uint8_t> value) {
  const std::uint32_t session_id = KIVO_TRY(established_session_id(client));
  const auto frame = KIVO_TRY(build_payload_frame(session_id, node_id, 0, resource_id, value).map_err(protocol_error));
  auto response = KIVO_TRY(detail::block_on(client.runtime, request_task(client.actor, frame, proto::msg::kSetResp)));
  const auto prefix = proto::parse_status_prefix(response.payload());
  if (!prefix) return kivo::err(protocol_error(ProtocolError::DeserializeError{}));
  if (prefix->status != 0) return kivo::err(ClientError::from_status(prefix->status));
  return kivo::Unit{};
}

// Sends the same kind of frame as set() and expects the same response type, but reports encoding,
// type and status failures as Protocol errors with text. A status of 5 gives "Server error: 5",
// where set() would map the number through from_status.
kivo::Result<kivo::Unit, ClientError> action(const ProtocolClient& client, std::uint16_t resource_id,
                                             std::uint16_t node_id, std::span<const std::uint8_t> value) {
  const std::uint32_t session_id = KIVO_TRY(established_session_id(client));
  auto frame = build_payload_frame(session_id, node_id, 0, resource_id, value);
  if (!frame) return kivo::err(ClientError::Protocol{fmt::format("Encode failed: {}", frame.error().to_string())});
  const auto response = KIVO_TRY(detail::block_on(client.runtime, exchange_task(client.actor, std::move(*frame))));
  const std::uint8_t got = response.header.msg_type;
  if (got != proto::msg::kSetResp) {
    // The types are printed as two hex digits, so a received 10 reads 0x0A.
    return kivo::err(ClientError::Protocol{
        fmt::format("Unexpected response type: expected 0x{:02X}, got 0x{:02X}", proto::msg::kSetResp, got)});
  }
  const auto prefix = proto::parse_status_prefix(response.payload());
  if (!prefix) return kivo::err(protocol_error(ProtocolError::DeserializeError{}));
  if (prefix->status != 0) return kivo::err(ClientError::Protocol{fmt::format("Server error: {}", prefix->status)});
  return kivo::Unit{};
}

kivo::Result<std::pair<stream::StreamReceiver, std::uint16_t>, ClientError> subscribe(const ProtocolClient& client,
                                                                                      std::uint16_t resource_id,
                                                                                      std::uint16_t node_id,
                                                                                      std::string path) {
  KIVO_TRY(established_session_id(client));
  // Tested before the dereference below, which copies the manager into the coroutine.
  if (!client.stream_manager) return kivo::err(ClientError::Disconnected{});
  return detail::block_on(client.runtime,
                          subscribe_task(*client.stream_manager, std::move(path), resource_id, node_id));
}

// Returns the stream id the manager obtained; the caller needs it to address its sends.
kivo::Result<std::uint16_t, ClientError> publish(const ProtocolClient& client, std::uint16_t resource_id,
                                                 std::uint16_t node_id, std::string path) {
  KIVO_TRY(established_session_id(client));
  if (!client.stream_manager) return kivo::err(ClientError::Disconnected{});
  return detail::block_on(client.runtime, publish_task(*client.stream_manager, std::move(path), resource_id, node_id));
}

// Needs no established session. Without a stream manager it returns nullopt, which the native
// back-end turns into Disconnected.
std::optional<stream::CancelSender> cancel_sender(const ProtocolClient& client) {
  if (!client.stream_manager) return std::nullopt;
  return client.stream_manager->cancel_sender();
}

}  // namespace kivo_client::device::protocol_client
