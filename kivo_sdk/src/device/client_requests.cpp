/*
 * Finds the capability entry for a path and checks its schema against the wanted type, wraps typed
 * publishers for shared use, and chooses the runtime for a device's tasks.
 */
#include "kivo_sdk/device/client_requests.hpp"

namespace kivo_sdk::device {

kivo::Result<CapabilityEntry, ClientError> typed_entry(const ClientDevice& device, std::string_view path,
                                                       std::uint16_t expected) {
  auto entry = device.lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  const bool le_layout = entry->data_format != DataFormat::Postcard && entry->data_format != DataFormat::Json;
  // Outside Postcard and Json, an entry of another schema may still be requested as a plain byte
  // vector.
  const bool raw_bytes = le_layout && expected == kByteVectorSchemaId;
  // An entry with schema id 0 passes for whatever type is expected.
  if (entry->schema_id != 0 && entry->schema_id != expected && !raw_bytes) {
    return kivo::err(ClientError::SchemaMismatch{expected, entry->schema_id, std::string(path)});
  }
  return std::move(*entry);
}

kivo::Result<std::shared_ptr<const PublisherLink>, ClientError> open_publisher_link(const ClientDevice& device,
                                                                                    const CapabilityEntry& entry) {
  auto publisher = KIVO_TRY(device.backend().typed_publisher(entry));
  return std::make_shared<const PublisherLink>(std::move(publisher));
}

kivo::rt::Handle device_runtime(const ClientDevice& device) {
  // A native device uses the caller's current runtime if there is one; otherwise the device's own
  // handle is taken.
  if (device.backend_kind() == kivo_client::BackendKind::Native) {
    if (auto current = kivo::rt::Handle::try_current()) return *current;
  }
  return device.runtime_handle();
}

}  // namespace kivo_sdk::device
