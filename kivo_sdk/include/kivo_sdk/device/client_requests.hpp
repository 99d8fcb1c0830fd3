// Typed requests on a client device: read and write one resource as a value
// of a payload type, publish values of a payload type, and start a task on
// the runtime that serves the device's link.
//
// The requests resolve the path in the device's capability, check the
// payload type against the resource's schema id, encode or decode by the
// resource's data format and then go to the device's back-end (native link,
// Zenoh or the in-process hand). They block the caller until the back-end
// answers, add no timeout or retry of their own and write no log line.
// Access rights are the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_client/capability/entry.hpp"
#include "kivo_client/device/connection.hpp"
#include "kivo_client/error/client_error.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/stream/payload.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::device {

using kivo_client::CapabilityEntry;
using kivo_client::ClientDevice;
using kivo_client::ClientError;
using kivo_client::DataFormat;

inline constexpr std::uint16_t kByteVectorSchemaId = 0x11;

// The entry of `path`, checked for payload type `expected`: it passes when
// the entry declares 0 or `expected`, or when it is a little-endian resource
// read as raw bytes. PathNotFound or SchemaMismatch otherwise.
kivo::Result<CapabilityEntry, ClientError> typed_entry(const ClientDevice& device, std::string_view path,
                                                       std::uint16_t expected);

template <class T>
kivo::Result<T, ClientError> get_typed(const ClientDevice& device, std::string_view path) {
  const auto entry = KIVO_TRY(typed_entry(device, path, kivo_core::schema_id_of<T>));
  const auto bytes = KIVO_TRY(device.get(path));
  return kivo_client::stream::decode_payload<T>(bytes, entry.data_format);
}

template <class T>
kivo::Result<kivo::Unit, ClientError> set_typed(const ClientDevice& device, std::string_view path, T value) {
  const auto entry = KIVO_TRY(typed_entry(device, path, kivo_core::schema_id_of<T>));
  const auto bytes = KIVO_TRY(kivo_client::stream::encode_payload<T>(value, entry.data_format));
  return device.set(path, bytes);
}

// Sends encoded payloads of one resource: the back-end's typed publisher
// (the Zenoh publisher of the path, or a native publish stream).
using PublisherLink = kivo_client::RawPublisher;

// Opens the raw link of a typed publisher (after the entry has been checked).
kivo::Result<std::shared_ptr<const PublisherLink>, ClientError> open_publisher_link(const ClientDevice& device,
                                                                                    const CapabilityEntry& entry);

// A publisher of values of T on one resource; copies share the link and may
// be used from several threads.
template <class T>
class TypedPublisher {
 public:
  TypedPublisher(std::shared_ptr<const PublisherLink> link, DataFormat format)
      : link_(std::move(link)), format_(format) {}

  // Encodes by the resource's data format (nothing is sent when that fails)
  // and sends the bytes.
  kivo::Result<kivo::Unit, ClientError> publish(const T& value) const {
    auto bytes = KIVO_TRY(kivo_client::stream::encode_payload<T>(value, format_));
    return link_->send(std::move(bytes));
  }

  DataFormat data_format() const noexcept { return format_; }

 private:
  std::shared_ptr<const PublisherLink> link_;
  DataFormat format_;
};

template <class T>
kivo::Result<TypedPublisher<T>, ClientError> typed_publisher(const ClientDevice& device, std::string_view path) {
  const auto entry = KIVO_TRY(typed_entry(device, path, kivo_core::schema_id_of<T>));
  auto link = KIVO_TRY(open_publisher_link(device, entry));
  return TypedPublisher<T>(std::move(link), entry.data_format);
}

// The runtime a task of this device runs on: for a native link the caller's
// runtime when called from inside one, else the connection's own; the Zenoh
// back-end's runtime; the process-wide runtime of in-process hands.
kivo::rt::Handle device_runtime(const ClientDevice& device);

template <class T>
kivo::rt::JoinHandle<T> spawn_on_runtime(const ClientDevice& device, kivo::rt::Task<T> task) {
  return device_runtime(device).spawn(std::move(task));
}

}  // namespace kivo_sdk::device
