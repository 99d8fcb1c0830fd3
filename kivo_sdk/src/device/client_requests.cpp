#include "kivo_sdk/device/client_requests.hpp"

#include "kivo_client/manager/protocol_ops.hpp"

namespace kivo_sdk::device {

namespace {

namespace pc = kivo_client::device::protocol_client;

class ZenohPublisherLink final : public PublisherLink {
 public:
  explicit ZenohPublisherLink(kivo_client::RawPublisher publisher) : publisher_(std::move(publisher)) {}
  kivo::Result<kivo::Unit, ClientError> send(std::vector<std::uint8_t> bytes) const override {
    return publisher_.send(bytes);
  }

 private:
  kivo_client::RawPublisher publisher_;
};

// A native publish stream: the connection's handles and the stream id the
// device assigned.
class NativePublisherLink final : public PublisherLink {
 public:
  NativePublisherLink(kivo_client::device::ProtocolClient client, kivo_client::stream::CancelSender cancel,
                      std::uint16_t stream_id)
      : client_(std::move(client)), cancel_(std::move(cancel)), stream_id_(stream_id) {}
  kivo::Result<kivo::Unit, ClientError> send(std::vector<std::uint8_t> bytes) const override {
    if (!client_.stream_manager) return kivo::err(ClientError::Disconnected{});
    return client_.stream_manager->send_blocking(client_.runtime, stream_id_, std::move(bytes));
  }

 private:
  kivo_client::device::ProtocolClient client_;
  kivo_client::stream::CancelSender cancel_;
  std::uint16_t stream_id_;
};

}  // namespace

kivo::Result<CapabilityEntry, ClientError> typed_entry(const ClientDevice& device, std::string_view path,
                                                       std::uint16_t expected) {
  auto entry = device.lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  const bool le_layout = entry->data_format != DataFormat::Postcard && entry->data_format != DataFormat::Json;
  const bool raw_bytes = le_layout && expected == kByteVectorSchemaId;
  if (entry->schema_id != 0 && entry->schema_id != expected && !raw_bytes) {
    return kivo::err(ClientError::SchemaMismatch{expected, entry->schema_id, std::string(path)});
  }
  return std::move(*entry);
}

ClientError native_hand_publish_refused() {
  return ClientError::Protocol{"typed publishing is not supported on the native-hand backend; use publish_raw instead"};
}

kivo::Result<std::shared_ptr<const PublisherLink>, ClientError> open_publisher_link(const ClientDevice& device,
                                                                                    const CapabilityEntry& entry) {
  const auto& backend = device.backend();
  if (auto* zenoh = backend.zenoh()) {
    auto publisher = KIVO_TRY(zenoh->publisher(entry.path));
    return std::shared_ptr<const PublisherLink>(std::make_shared<ZenohPublisherLink>(std::move(publisher)));
  }
  if (backend.native_hand() != nullptr) return kivo::err(native_hand_publish_refused());
  auto client = backend.native()->read()->client();
  const auto stream_id = KIVO_TRY(pc::publish(client, entry.resource_id, entry.node_id, entry.path));
  auto cancel = pc::cancel_sender(client);
  if (!cancel || !client.stream_manager) return kivo::err(ClientError::Disconnected{});
  return std::shared_ptr<const PublisherLink>(
      std::make_shared<NativePublisherLink>(std::move(client), std::move(*cancel), stream_id));
}

kivo::rt::Handle device_runtime(const ClientDevice& device) {
  if (device.backend().native() != nullptr) {
    if (auto current = kivo::rt::Handle::try_current()) return *current;
  }
  return device.runtime_handle();
}

}  // namespace kivo_sdk::device
