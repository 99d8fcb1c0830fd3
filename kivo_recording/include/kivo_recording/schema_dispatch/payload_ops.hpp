// The operations row of each of the 119 payload types: everything a
// recording channel does that depends on the type, as plain function
// pointers, so that the receivers and dispatchers are written once and hold
// a row. The rows are made from the one payload-type list; their functions
// are compiled once, in src/schema_dispatch/payload_ops.cpp, over the codec
// instances of kivo_core and kivo_client. Including this header instantiates
// nothing per type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/hub/subscription.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_recording::schema_dispatch {

namespace schemas = kivo_core::schemas;
using kivo_core::SchemaId;
using kivo_core::codec::DataFormat;

// One decoded message as the recording stores it: its compact JSON, and the
// `timestamp_us` of its FrameHeader `header` when the type has one.
struct EncodedMessage {
  std::vector<std::uint8_t> json;
  std::optional<std::uint64_t> header_timestamp_us;
};

// A typed observation stream without its type: the stream's user (its
// receiver; the cancel goes out when it is dropped) and its data format.
struct ObservedStream {
  kivo_client::stream::StreamUser user;
  DataFormat format;
};

// Initial capacity of a message's JSON buffer.
inline constexpr std::size_t kJsonInitialCapacity = 128;

struct PayloadOps {
  SchemaId schema_id;
  std::string_view name;            // "ImuData", "Vec<f64>", "u8"
  std::string_view qualified_name;  // what decode errors print
  // Subscription<T>::decode (its "Failed to deserialize ..." texts), then
  // the JSON and the header time.
  kivo::Result<EncodedMessage, kivo_sdk::SdkError> (*subscription_message)(std::span<const std::uint8_t> payload,
                                                                           std::uint8_t data_format);
  // The client stream's decode_payload<T> (its debug lines), then the JSON
  // and the header time.
  kivo::Result<EncodedMessage, kivo_client::ClientError> (*stream_message)(std::span<const std::uint8_t> payload,
                                                                           DataFormat format);
  // The stream's decode alone, the value discarded: whether it decoded.
  bool (*stream_decodes)(std::span<const std::uint8_t> payload, DataFormat format);
  // KivoDevice::subscribe<T>, the handle without its type.
  kivo::Result<kivo_sdk::hub::RawSubscription, kivo_sdk::SdkError> (*subscribe)(const kivo_sdk::device::KivoDevice&,
                                                                                std::string_view topic);
  // KivoDevice::observe_published<T>, the stream without its type.
  kivo::Result<ObservedStream, kivo_sdk::SdkError> (*observe_published)(const kivo_sdk::device::KivoDevice&,
                                                                        std::string_view topic);
  // SubscriptionHub::subscribe_virtual_global_typed<T> on `hub`, made into
  // the subscription of "__global__" (data format 0).
  kivo::Result<kivo_sdk::hub::RawSubscription, kivo_sdk::SdkError> (*subscribe_global)(
      const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub, std::string_view topic);
};

namespace ops_detail {
// Defined and instantiated once per payload type in payload_ops.cpp.
template <class T>
kivo::Result<EncodedMessage, kivo_sdk::SdkError> subscription_message(std::span<const std::uint8_t>, std::uint8_t);
template <class T>
kivo::Result<EncodedMessage, kivo_client::ClientError> stream_message(std::span<const std::uint8_t>, DataFormat);
template <class T>
bool stream_decodes(std::span<const std::uint8_t>, DataFormat);
template <class T>
kivo::Result<kivo_sdk::hub::RawSubscription, kivo_sdk::SdkError> subscribe(const kivo_sdk::device::KivoDevice&,
                                                                           std::string_view);
template <class T>
kivo::Result<ObservedStream, kivo_sdk::SdkError> observe_published(const kivo_sdk::device::KivoDevice&,
                                                                   std::string_view);
template <class T>
kivo::Result<kivo_sdk::hub::RawSubscription, kivo_sdk::SdkError> subscribe_global(
    const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>&, std::string_view);
}  // namespace ops_detail

template <class T>
inline constexpr PayloadOps kPayloadOps{kivo_core::SchemaTypeInfo<T>::kSchemaId,
                                        kivo_core::SchemaTypeInfo<T>::kName,
                                        kivo_core::SchemaTypeInfo<T>::kQualifiedName,
                                        &ops_detail::subscription_message<T>,
                                        &ops_detail::stream_message<T>,
                                        &ops_detail::stream_decodes<T>,
                                        &ops_detail::subscribe<T>,
                                        &ops_detail::observe_published<T>,
                                        &ops_detail::subscribe_global<T>};

// Every row, in the order of the payload-type list.
inline constexpr const PayloadOps* kAllPayloadOps[] = {
#define KIVO_PAYLOAD_TYPE(T) &kPayloadOps<T>,
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE
};

// The row of a payload type's schema ID, chosen by the catalogue's closed
// match; none for every other ID.
constexpr const PayloadOps* payload_ops(SchemaId id) noexcept {
  const PayloadOps* row = nullptr;
  kivo_core::with_payload_type(id, [&](auto type) { row = &kPayloadOps<typename decltype(type)::type>; });
  return row;
}

}  // namespace kivo_recording::schema_dispatch
