/*
 * Opens a stream only after the path is known and its schema fits the type the caller expects, so
 * a mismatch is reported before anything is subscribed.
 */
#include "kivo_client/manager/typed_subscribe.hpp"

namespace kivo_client::device {

namespace {
constexpr kivo_core::SchemaId kByteVector = kivo_core::SchemaTypeInfo<kivo_core::schemas::Vec<std::uint8_t>>::kSchemaId;
}

bool schema_accepts(const CapabilityEntry& entry, kivo_core::SchemaId id) noexcept {
  // An entry with schema id 0 declares no schema to compare, so it accepts whatever type is
  // expected.
  if (entry.schema_id == 0 || entry.schema_id == id) return true;
  // Byte vectors can also read an LeBytes entry, whatever its schema id.
  return id == kByteVector && entry.data_format == DataFormat::LeBytes;
}

kivo::Result<OpenedStream, ClientError> open_typed_stream(const ClientDevice& device, std::string_view path,
                                                          kivo_core::SchemaId expected) {
  const auto entry = device.lookup_resource(path);
  if (!entry) return kivo::err(ClientError::PathNotFound{std::string(path)});
  if (!schema_accepts(*entry, expected)) {
    return kivo::err(ClientError::SchemaMismatch{expected, entry->schema_id, std::string(path)});
  }
  auto sub = KIVO_TRY(device.backend().subscribe(path, *entry));
  return OpenedStream{std::move(sub.receiver), std::move(sub.cancel), sub.stream_id, entry->data_format};
}

}  // namespace kivo_client::device
