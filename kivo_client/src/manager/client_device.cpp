#include "kivo_client/manager/client_device.hpp"

#include <array>

#include "kivo_client/frames.hpp"
#include "kivo_client/manager/protocol_ops.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_client {

namespace {

namespace proto = kivo_core::proto;
namespace ops = device::protocol_client;

constexpr const char* kManagerLog = "kivo_client::manager";
constexpr std::string_view kRateCapabilitiesPath = "rate/capabilities";
constexpr std::string_view kRateRequestPath = "rate/request";
constexpr std::string_view kHwVersionPath = "hw_version";
constexpr std::string_view kHandednessPath = "handedness";
// Room in which a rate request is encoded.
constexpr std::size_t kRateRequestBufferLen = 64;

ClientError deserialize_error() { return ClientError::from_protocol_error(ProtocolError::DeserializeError{}); }
ClientError serialize_error() { return ClientError::from_protocol_error(ProtocolError::SerializeError{}); }

std::string_view without_one_slash(std::string_view path) noexcept {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

ClientDevice::ClientDevice(DeviceBackend backend, DeviceIdentity identity)
    : backend_(std::move(backend)), identity_(std::move(identity)) {}

std::shared_ptr<ClientDevice> ClientDevice::create(DeviceBackend backend, DeviceIdentity identity) {
  std::shared_ptr<ClientDevice> device(new ClientDevice(std::move(backend), std::move(identity)));
  if (auto* hand = device->backend_.native_hand()) {
    device->identity_.client_attach = false;
    *device->capabilities_.write() = hand->capabilities();
  }
  return device;
}

// ---- capability ------------------------------------------------------------------

std::optional<CapabilityEntry> ClientDevice::lookup_resource(std::string_view path) const {
  const auto map = capabilities_.read();
  const CapabilityEntry* e = map->find(without_one_slash(path));
  if (!e) return std::nullopt;
  return *e;
}

std::vector<CapabilityEntry> ClientDevice::resources() const { return capabilities_.read()->resources; }

CapabilityMap ClientDevice::capabilities() const { return *capabilities_.read(); }

void ClientDevice::replace_capabilities(CapabilityMap map) {
  CapabilityMap old;
  {
    auto guard = capabilities_.write();
    old = std::exchange(*guard, std::move(map));
  }
  // `old` is released outside the lock.
}

std::optional<device::ProtocolClient> ClientDevice::native_client() const {
  const auto* link = backend_.native();
  if (!link) return std::nullopt;
  return link->read()->client();
}

// ---- path operations ------------------------------------------------------------------

kivo::Result<ClientDevice::Bytes, ClientError> ClientDevice::get(std::string_view path) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      return ops::get(*native_client(), entry->resource_id, entry->node_id);
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->get(path);
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  return backend_.native_hand()->get(path);
}

kivo::Result<kivo::Unit, ClientError> ClientDevice::set(std::string_view path,
                                                        std::span<const std::uint8_t> value) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      return ops::set(*native_client(), entry->resource_id, entry->node_id, value);
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->set(path, value);
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  return backend_.native_hand()->set(path, value);
}

kivo::Result<stream::RawStream, ClientError> ClientDevice::subscribe_raw(std::string_view path) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});

  std::optional<stream::StreamReceiver> receiver;
  std::uint16_t stream_id = 0;
  std::optional<stream::CancelSender> cancel;
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native: {
      const auto client = *native_client();  // the connection lock is released here
      auto sub = KIVO_TRY(ops::subscribe(client, entry->resource_id, entry->node_id, std::string(path)));
      receiver.emplace(std::move(sub.first));
      stream_id = sub.second;
      cancel = ops::cancel_sender(client);
      if (!cancel) return kivo::err(ClientError::Disconnected{});
      break;
    }
    case DeviceBackend::Tag::Zenoh: {
      auto* zenoh = backend_.zenoh();
      auto sub = KIVO_TRY(zenoh->subscribe(path));
      stream_id = sub.first;
      receiver.emplace(std::move(sub.second));
      cancel = zenoh->cancel_sender();
      break;
    }
    case DeviceBackend::Tag::NativeHand: {
      auto* hand = backend_.native_hand();
      auto sub = KIVO_TRY(hand->subscribe(path));
      receiver.emplace(std::move(sub.first));
      stream_id = sub.second;
      cancel = hand->cancel_sender();
      break;
    }
  }
  return stream::RawStream(shared_from_this(), std::string(path), std::move(*receiver), std::move(*cancel), stream_id,
                           link_end());
}

SharedLinkEnd ClientDevice::link_end() const {
  if (auto* native = backend_.native()) return native->read()->actor_handle().link_end();
  if (auto* zenoh = backend_.zenoh()) return zenoh->link_end();
  return nullptr;
}

kivo::Result<RawPublisher, ClientError> ClientDevice::publish_raw(std::string_view path) const {
  const auto entry = lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      return kivo::err(ClientError::Protocol{"publish_raw only supported on Zenoh backend"});
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->publisher(path);
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  auto object = KIVO_TRY(backend_.native_hand()->publish_raw(path));
  return RawPublisher(std::move(object));
}

// ---- rate control, caches -------------------------------------------------------------------

kivo::Result<std::uint16_t, ClientError> ClientDevice::set_stream_rate(std::string_view path, std::uint16_t hz) const {
  if (is_native_hand()) {
    return kivo::err(ClientError::Unsupported{"set_stream_rate is not supported on the in-process hand backend"});
  }
  kivo_core::schemas::RateRequest request;
  request.path = std::string(path);
  request.hz = hz;
  std::array<std::uint8_t, kRateRequestBufferLen> buffer{};
  auto n = kivo_core::codec::encode_postcard(request, buffer);
  if (!n) return kivo::err(serialize_error());
  const std::span<const std::uint8_t> encoded(buffer.data(), *n);

  if (auto* zenoh = backend_.zenoh()) {
    auto reply = KIVO_TRY(zenoh->request(kRateRequestPath, encoded));
    auto applied = proto::decode_u16(reply);
    if (!applied) return kivo::err(deserialize_error());
    return *applied;
  }

  const auto entry = lookup_resource(kRateRequestPath);
  if (!entry) return kivo::err(ClientError::Unsupported{"device firmware does not implement rate control"});
  const auto client = *native_client();
  const std::uint32_t session_id = KIVO_TRY(ops::established_session_id(client));
  auto frame = build_payload_frame(session_id, entry->node_id, 0, entry->resource_id, encoded);
  if (!frame) return kivo::err(ClientError::from_protocol_error(frame.error()));
  auto response = KIVO_TRY(ops::request(client, std::move(*frame), proto::msg::kSetResp));
  const auto payload = response.payload();
  const auto prefix = proto::parse_status_prefix(payload);
  if (!prefix) return kivo::err(deserialize_error());
  switch (kivo_core::status_from_u16(prefix->status)) {
    case kivo_core::StatusCode::Success: {
      auto body = proto::decode_set_response_body(payload);
      if (!body) return kivo::err(deserialize_error());
      auto applied = proto::decode_u16(body->rest);
      if (!applied) return kivo::err(deserialize_error());
      return *applied;
    }
    case kivo_core::StatusCode::ResourceNotFound:
      return kivo::err(ClientError::Unsupported{"the device cannot change the rate of this stream"});
    case kivo_core::StatusCode::StreamNotFound:
      return kivo::err(ClientError::StreamNotFound{});
    default:
      return kivo::err(ClientError::from_status(prefix->status));
  }
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::fetch_rate_capabilities() const {
  if (!lookup_resource(kRateCapabilitiesPath)) return std::optional<RateCapabilities>{};
  auto bytes = KIVO_TRY(get(kRateCapabilitiesPath));
  auto caps = kivo_core::codec::decode_postcard<RateCapabilities>(bytes);
  if (!caps) return kivo::err(deserialize_error());
  capabilities_.write()->set_rate_capabilities(*caps);
  return std::optional<RateCapabilities>(std::move(caps).value());
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::rate_capabilities() const {
  {
    const auto map = capabilities_.read();
    if (map->rate_capabilities) return std::optional<RateCapabilities>(*map->rate_capabilities);
  }
  return fetch_rate_capabilities();
}

kivo::Result<std::optional<RateCapabilities>, ClientError> ClientDevice::refresh_rate_capabilities() const {
  return fetch_rate_capabilities();
}

kivo::Result<HardwareInfo, ClientError> ClientDevice::hardware_info() const {
  {
    const auto map = capabilities_.read();
    if (map->hardware_info) return *map->hardware_info;
  }
  HardwareInfo info;
  if (lookup_resource(kHwVersionPath)) {
    const auto bytes = KIVO_TRY(get(kHwVersionPath));
    if (bytes.size() < 3) return kivo::err(deserialize_error());
    info.hw_version = std::array<std::uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
  }
  if (lookup_resource(kHandednessPath)) {
    const auto bytes = KIVO_TRY(get(kHandednessPath));
    if (bytes.empty()) return kivo::err(deserialize_error());
    info.handedness = bytes[0];
  }
  capabilities_.write()->hardware_info = info;
  return info;
}

void ClientDevice::prefetch_rate_capabilities() const {
  auto r = rate_capabilities();
  if (!r) {
    KIVO_DEBUG(kManagerLog, "rate capabilities unavailable at connect, will retry on first use: {}", r.error());
  }
}

void ClientDevice::prefetch_hardware_info() const {
  auto r = hardware_info();
  if (!r) {
    KIVO_DEBUG(kManagerLog, "hardware capability unavailable at connect, will retry on first use: {}", r.error());
  }
}

// ---- link --------------------------------------------------------------------------------------

bool ClientDevice::is_connected() const {
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      return backend_.native()->read()->is_connected();
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->session_alive();
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  return backend_.native_hand()->is_connected();
}

kivo::Result<time_sync::TimeSyncResult, ClientError> ClientDevice::sync_time() const {
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      break;
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->sync_time();
    case DeviceBackend::Tag::NativeHand:
      return kivo::err(ClientError::Unsupported{"sync_time is not supported on the in-process hand backend"});
  }
  const auto client = *native_client();
  const std::uint32_t session_id = client.session->read().session_id;
  if (session_id == 0) return kivo::err(ClientError::Disconnected{});
  return client.sync_time(session_id);
}

std::optional<LinkStatsSnapshot> ClientDevice::link_stats() const {
  const auto* link = backend_.native();
  if (!link) return std::nullopt;
  const auto actor = link->read()->actor_handle();
  const auto& s = actor.stats();
  return LinkStatsSnapshot{s.requests.load(std::memory_order_relaxed), s.retries.load(std::memory_order_relaxed),
                           s.timeouts.load(std::memory_order_relaxed)};
}

std::uint64_t ClientDevice::session_timeout_ms() const {
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native: {
      // The period the heartbeat runs with (as the device confirmed it) times
      // the failure count after which it gives the session up.
      const auto connection = backend_.native()->read();
      return std::uint64_t{connection->session_state().heartbeat_interval_ms} *
             connection->options().session_timeout_count;
    }
    case DeviceBackend::Tag::Zenoh:
      return kZenohSessionTimeoutMs;
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  return 0;
}

kivo::rt::Handle ClientDevice::runtime_handle() const {
  switch (backend_.tag()) {
    case DeviceBackend::Tag::Native:
      return native_client()->runtime;
    case DeviceBackend::Tag::Zenoh:
      return backend_.zenoh()->handle();
    case DeviceBackend::Tag::NativeHand:
      break;
  }
  return native_hand_shared_runtime()->handle();
}

std::optional<AnyRef> ClientDevice::native_hand_any() const {
  auto* hand = backend_.native_hand();
  if (!hand) return std::nullopt;
  return hand->as_any();
}

}  // namespace kivo_client
