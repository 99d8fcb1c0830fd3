// The functions of the payload-type rows, one instance per payload type. The
// decoders and the JSON writer they call are compiled once in kivo_core and
// kivo_client (extern template); what is compiled here is the thin choice
// and wrapping around them.
#include "kivo_recording/schema_dispatch/payload_ops.hpp"

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "kivo_client/stream/payload.hpp"
#include "kivo_client/stream/typed_stream.hpp"
#include "kivo_core/codec/json.hpp"

namespace kivo_recording::schema_dispatch::ops_detail {

namespace {

using kivo_client::ClientError;
using kivo_sdk::SdkError;
using kivo_sdk::hub::RawSubscription;

// The 21 payload types whose top-level `header` is the catalogue's FrameHeader.
template <class T>
concept HasFrameHeader = std::same_as<decltype(T::header), schemas::FrameHeader>;

// Common last step of both decoders: turns a typed value into JSON and lifts out the header time,
// so that the time need not be parsed back out of the text.
template <class T>
EncodedMessage encoded(const T& value) {
  const std::string text = kivo_core::codec::encode_json(value, kJsonInitialCapacity);
  EncodedMessage out;
  // Copies the characters without a terminating null; the length of json marks its end.
  out.json.assign(text.begin(), text.end());
  // The choice is made at compile time because value.header would not compile for types that lack
  // it. A header of another type does not count either, and in both cases header_timestamp_us
  // keeps its default.
  if constexpr (HasFrameHeader<T>) out.header_timestamp_us = value.header.timestamp_us;
  return out;
}

}  // namespace

// Decoder for payloads from a hub subscription. The format arrives as a raw byte and is left to
// the SDK's decode to interpret.
template <class T>
kivo::Result<EncodedMessage, SdkError> subscription_message(std::span<const std::uint8_t> payload,
                                                            std::uint8_t data_format) {
  auto value = kivo_sdk::hub::Subscription<T>::decode(payload, data_format);
  // A payload that does not decode becomes an error result, so no partly filled message gets out.
  if (!value.ok()) return kivo::err(std::move(value).error());
  return encoded(value.value());
}

// Counterpart for observed streams: it takes the typed DataFormat and reports a ClientError, but
// produces the same EncodedMessage.
template <class T>
kivo::Result<EncodedMessage, ClientError> stream_message(std::span<const std::uint8_t> payload, DataFormat format) {
  auto value = kivo_client::stream::decode_payload<T>(payload, format);
  if (!value.ok()) return kivo::err(std::move(value).error());
  return encoded(value.value());
}

// Tells whether stream_message would get past decoding. It does the full decode and discards the
// value, so it costs about as much as decoding for real.
template <class T>
bool stream_decodes(std::span<const std::uint8_t> payload, DataFormat format) {
  return kivo_client::stream::decode_payload<T>(payload, format).ok();
}

// Subscribes with the payload type and then drops that type, so that rows for different types can
// share one function signature.
template <class T>
kivo::Result<RawSubscription, SdkError> subscribe(const kivo_sdk::device::KivoDevice& device, std::string_view topic) {
  auto sub = device.subscribe<T>(topic);
  if (!sub.ok()) return kivo::err(std::move(sub).error());
  return std::move(sub).value().into_raw();
}

// Observes published messages and returns the stream without its payload type, together with the
// format needed to decode it later.
template <class T>
kivo::Result<ObservedStream, SdkError> observe_published(const kivo_sdk::device::KivoDevice& device,
                                                         std::string_view topic) {
  auto stream = device.observe_published<T>(topic);
  if (!stream.ok()) return kivo::err(std::move(stream).error());
  // Must be read before into_user consumes the stream. Inside the braces below, the initializers
  // run left to right, so reading it there would come after the move.
  const DataFormat format = stream.value().data_format();
  return ObservedStream{std::move(stream).value().into_user(), format};
}

// Subscribes on the hub itself, with no device object; the subscription is put together by hand
// from the parts the hub returns.
template <class T>
kivo::Result<RawSubscription, SdkError> subscribe_global(const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub,
                                                         std::string_view topic) {
  auto parts = hub->template subscribe_virtual_global_typed<T>(topic);
  if (!parts.ok()) return kivo::err(std::move(parts).error());
  // The hub's global device name fills the place of a serial number. Topic and device name are
  // passed as new strings, so the subscription does not depend on the caller's view.
  return kivo_sdk::hub::Subscription<T>::from_parts(std::move(parts).value(), std::string(topic),
                                                    std::string(kivo_sdk::hub::kGlobalDevice), hub, 0)
      .into_raw();
}

// The templates are defined in this source file, so other sources can link only to the instances
// made here. Each payload type yields six of them, one per function; a new function template needs
// its own line in this macro, with a signature that matches its definition exactly.
#define KIVO_PAYLOAD_TYPE(T)                                                                                       \
  template kivo::Result<EncodedMessage, SdkError> subscription_message<T>(std::span<const std::uint8_t>,           \
                                                                          std::uint8_t);                           \
  template kivo::Result<EncodedMessage, ClientError> stream_message<T>(std::span<const std::uint8_t>, DataFormat); \
  template bool stream_decodes<T>(std::span<const std::uint8_t>, DataFormat);                                      \
  template kivo::Result<RawSubscription, SdkError> subscribe<T>(const kivo_sdk::device::KivoDevice&,               \
                                                                std::string_view);                                 \
  template kivo::Result<ObservedStream, SdkError> observe_published<T>(const kivo_sdk::device::KivoDevice&,        \
                                                                       std::string_view);                          \
  template kivo::Result<RawSubscription, SdkError> subscribe_global<T>(                                            \
      const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>&, std::string_view);
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE

}  // namespace kivo_recording::schema_dispatch::ops_detail
