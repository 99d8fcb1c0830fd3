// The typed stream of one device resource: the resource's capability entry
// is looked up, T's schema checked against the one the device declared, and
// the stream opened on whichever back-end carries the device. One body for
// every payload type; subscribe_typed<T> only adds T's schema ID and the
// decoding type of the stream it returns.
#pragma once

#include <string_view>

#include "kivo_client/capability/entry.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/stream/typed_stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_client::device {

// Whether a resource of `entry` may be read as the payload type of schema
// `id`: the device declared no schema (0) or that one; a byte vector
// (0x11) also takes the raw bytes of a little-endian resource of any type.
bool schema_accepts(const CapabilityEntry& entry, kivo_core::SchemaId id) noexcept;

// An opened stream before it is given its payload type.
struct OpenedStream {
  stream::StreamReceiver receiver;
  stream::CancelSender cancel;
  std::uint16_t stream_id = 0;
  DataFormat format = DataFormat::Postcard;
};

// PathNotFound (the path as given) when the capability map lacks the path
// (one leading '/' removed for the lookup), SchemaMismatch {expected, declared,
// path} when schema_accepts refuses; otherwise the back-end's subscribe of
// the path exactly as given, with its errors unchanged. Blocks the calling
// thread until the back-end has opened or refused the stream; holds no lock
// meanwhile.
kivo::Result<OpenedStream, ClientError> open_typed_stream(const ClientDevice& device, std::string_view path,
                                                          kivo_core::SchemaId expected);

// The stream of `path` decoded as T by the resource's data format; dropping
// it cancels the stream.
template <class T>
kivo::Result<stream::Stream<T>, ClientError> subscribe_typed(const ClientDevice& device, std::string_view path) {
  auto s = KIVO_TRY(open_typed_stream(device, path, kivo_core::SchemaTypeInfo<T>::kSchemaId));
  return stream::Stream<T>(std::move(s.receiver), std::move(s.cancel), s.stream_id, s.format);
}

}  // namespace kivo_client::device
