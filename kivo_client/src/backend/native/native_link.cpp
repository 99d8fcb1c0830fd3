// The native link as a client device's back-end: the protocol connection
// behind its reader-writer lock. The connection is read-locked only long
// enough to copy its ProtocolClient; requests run without the lock.
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "backend/rate_request.hpp"
#include "kivo_client/backend/device_backend.hpp"
#include "kivo_client/backend/native/protocol_ops.hpp"
#include "kivo_client/frames.hpp"
#include "kivo_core/protocol/bodies.hpp"

namespace kivo_client {

namespace {

namespace proto = kivo_core::proto;
namespace ops = device::protocol_client;

// A native publish stream: the connection's handles and the stream id the
// device assigned.
class NativeStreamPublisher final : public RawPublisherObject {
 public:
  NativeStreamPublisher(device::ProtocolClient client, stream::CancelSender cancel, std::uint16_t stream_id)
      : client_(std::move(client)), cancel_(std::move(cancel)), stream_id_(stream_id) {}

  // The caller's bytes are only a view, so they are copied into a vector that send_owned can move
  // on to the stream manager.
  kivo::Result<kivo::Unit, ClientError> send(std::span<const std::uint8_t> payload) override {
    return send_owned(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }
  kivo::Result<kivo::Unit, ClientError> send_owned(std::vector<std::uint8_t> payload) override {
    // The client copy may have no stream manager; sending then answers Disconnected instead of
    // dereferencing an empty value.
    if (!client_.stream_manager) return kivo::err(ClientError::Disconnected{});
    return client_.stream_manager->send_blocking(client_.runtime, stream_id_, std::move(payload));
  }

 private:
  device::ProtocolClient client_;
  stream::CancelSender cancel_;
  std::uint16_t stream_id_;
};

// Calls name their target by the entry's resource and node ids; the path serves only subscriptions
// and rate requests. Each call works on its own copy of the client, so a slow request does not
// keep a writer waiting for the connection lock.
class NativeLink final : public DeviceBackend {
 public:
  explicit NativeLink(device::ProtocolConnection connection) : link_(std::move(connection)) {}

  kivo::Result<Bytes, ClientError> get(std::string_view /*path*/, const CapabilityEntry& entry) const override {
    return ops::get(client(), entry.resource_id, entry.node_id);
  }

  kivo::Result<kivo::Unit, ClientError> set(std::string_view /*path*/, const CapabilityEntry& entry,
                                            std::span<const std::uint8_t> value) const override {
    return ops::set(client(), entry.resource_id, entry.node_id, value);
  }

  kivo::Result<kivo::Unit, ClientError> action(std::string_view /*path*/, const CapabilityEntry& entry,
                                               std::span<const std::uint8_t> value) const override {
    return ops::action(client(), entry.resource_id, entry.node_id, value);
  }

  kivo::Result<Subscription, ClientError> subscribe(std::string_view path,
                                                    const CapabilityEntry& entry) const override {
    const auto client = this->client();  // the connection lock is released here
    auto sub = KIVO_TRY(ops::subscribe(client, entry.resource_id, entry.node_id, std::string(path)));
    auto cancel = ops::cancel_sender(client);
    // The cancel sender comes from the same client copy as the subscription, so both belong to one
    // connection. A copy without a stream manager has none, which is reported as Disconnected.
    if (!cancel) return kivo::err(ClientError::Disconnected{});
    return Subscription{std::move(sub.first), sub.second, std::move(*cancel)};
  }

  kivo::Result<RawPublisher, ClientError> typed_publisher(const CapabilityEntry& entry) const override {
    auto client = this->client();
    // There is no path parameter here, so the stream is opened under the entry's own path. The
    // device's stream id goes into the publisher, which needs it for each send.
    const auto stream_id = KIVO_TRY(ops::publish(client, entry.resource_id, entry.node_id, entry.path));
    auto cancel = ops::cancel_sender(client);
    // Both are tested before the client is moved into the publisher: send_owned needs the stream
    // manager, and the cancel sender has to be taken while the client is still whole.
    if (!cancel || !client.stream_manager) return kivo::err(ClientError::Disconnected{});
    return RawPublisher(std::make_unique<NativeStreamPublisher>(std::move(client), std::move(*cancel), stream_id));
  }

  // Asks the device to change a stream's rate and returns the rate the device reports as applied,
  // which the caller should use in place of `hz`. The request is written to the rate resource
  // given by `rate_request`; `path` travels inside the encoded body and names the stream to
  // change.
  kivo::Result<std::uint16_t, ClientError> request_stream_rate(
      std::string_view path, std::uint16_t hz, const std::optional<CapabilityEntry>& rate_request) const override {
    // `encoded` is a view into this buffer, so the buffer has to stay in scope until the frame has
    // been built from it.
    std::array<std::uint8_t, rate_request::kBufferLen> buffer{};
    const auto encoded = KIVO_TRY(rate_request::encode(path, hz, buffer));
    // An empty entry means the device offers no rate resource. As encoding comes first, a request
    // that does not fit the buffer fails with a serialize error even on such a device.
    if (!rate_request) {
      return kivo::err(ClientError::Unsupported{"device firmware does not implement rate control"});
    }
    const auto& entry = *rate_request;
    const auto client = this->client();
    const std::uint32_t session_id = KIVO_TRY(ops::established_session_id(client));
    auto frame = KIVO_TRY(build_payload_frame(session_id, entry.node_id, 0, entry.resource_id, encoded)
                              .map_err(ClientError::from_protocol_error));
    auto response = KIVO_TRY(ops::request(client, std::move(frame), proto::msg::kSetResp));
    const auto payload = response.payload();
    const auto prefix = proto::parse_status_prefix(payload);
    // The status is read before the body, so an error reply need not carry a rate. A payload too
    // short for the status is a deserialize error.
    if (!prefix) return kivo::err(rate_request::deserialize_error());
    switch (kivo_core::status_from_u16(prefix->status)) {
      case kivo_core::StatusCode::Success: {
        auto body = proto::decode_set_response_body(payload);
        if (!body) return kivo::err(rate_request::deserialize_error());
        // The applied rate is the 16-bit number in what follows the set response's own fields; a
        // reply that reports success without it is still an error.
        auto applied = proto::decode_u16(body->rest);
        if (!applied) return kivo::err(rate_request::deserialize_error());
        return *applied;
      }
      // Given its own case so that the caller sees an unsupported operation; the default branch
      // would pass on the bare status.
      case kivo_core::StatusCode::ResourceNotFound:
        return kivo::err(ClientError::Unsupported{"the device cannot change the rate of this stream"});
      case kivo_core::StatusCode::StreamNotFound: return kivo::err(ClientError::StreamNotFound{});
      default: return kivo::err(ClientError::from_status(prefix->status));
    }
  }

  BackendKind kind() const noexcept override { return BackendKind::Native; }

  bool is_connected() const override { return link_.read()->is_connected(); }

  kivo::Result<time_sync::TimeSyncResult, ClientError> sync_time() const override {
    const auto client = this->client();
    const std::uint32_t session_id = client.session->read().session_id;
    // Zero means that no session id is assigned, so there is nothing to run the exchange under.
    if (session_id == 0) return kivo::err(ClientError::Disconnected{});
    return client.sync_time(session_id);
  }

  std::optional<LinkStatsSnapshot> link_stats() const override {
    // The handle is held in a local because `s` refers to counters reached through it. The read
    // lock ends with this statement.
    const auto actor = link_.read()->actor_handle();
    const auto& s = actor.stats();
    // Each counter is loaded on its own, so a snapshot taken during traffic can pair a new request
    // count with an older retry count.
    return LinkStatsSnapshot{s.requests.load(std::memory_order_relaxed), s.retries.load(std::memory_order_relaxed),
                             s.timeouts.load(std::memory_order_relaxed)};
  }

  std::uint64_t session_timeout_ms() const override {
    // The period the heartbeat runs with (as the device confirmed it) times
    // the failure count after which it gives the session up.
    const auto connection = link_.read();
    // Widened before multiplying, so the product is formed in 64 bits. An interval of 500 ms and a
    // count of 3 give 1500 ms.
    return std::uint64_t{connection->session_state().heartbeat_interval_ms} *
           connection->options().session_timeout_count;
  }

  kivo::rt::Handle runtime_handle() const override { return client().runtime; }

  SharedLinkEnd link_end() const override { return link_.read()->actor_handle().link_end(); }

  // Gives out the lock together with the connection, so users of the pointer have to lock it
  // themselves. It is valid only while this link lives.
  NativeConnection* native() const noexcept override { return &link_; }

 private:
  // The connection's client, copied under its read lock.
  device::ProtocolClient client() const { return link_.read()->client(); }

  // Mutable because native() is const yet returns a non-const pointer to it.
  mutable NativeConnection link_;
};

}  // namespace

std::unique_ptr<DeviceBackend> DeviceBackend::native(device::ProtocolConnection connection) {
  return std::make_unique<NativeLink>(std::move(connection));
}

}  // namespace kivo_client
