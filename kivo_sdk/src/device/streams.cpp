// Subscriptions, publishers and actions of a device handle.
#include "device/client_error.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"

namespace kivo_sdk::device {

// Common entry for typed and untyped subscriptions; an empty schema means untyped and skips the
// schema comparison. data_format must point to a valid byte. It is written just before the hub is
// called, so a refusal earlier leaves it unchanged.
kivo::Result<hub::HubSubscription, SdkError> KivoDevice::open_subscription(std::string_view path,
                                                                           std::optional<std::uint16_t> schema,
                                                                           std::string_view type_name,
                                                                           std::uint8_t* data_format) const {
  if (schema) {
    KIVO_INFO(kLogTarget, "[{}] SUBSCRIBE {}", serial_number_, path);
  } else {
    KIVO_INFO(kLogTarget, "[{}] SUBSCRIBE UNTYPED {}", serial_number_, path);
  }
  KIVO_TRY(validate_topic_path(path));
  if (!is_connected()) return kivo::err(SdkError::Disconnected{});
  // Tested before the resource lookup, because a virtual topic does not have to be among the
  // device's resources.
  if (uses_virtual_pipeline(path)) {
    *data_format = 0;
    if (schema) return hub_->subscribe_virtual_typed(serial_number_, path, client_, *schema, type_name);
    return hub_->subscribe_virtual_untyped(serial_number_, path, client_);
  }
  const auto res = resource_info(path);
  if (!res) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (!res->can_sub) return kivo::err(SdkError::AccessDenied{std::string(path), "SUB"});
  // A resource with schema id 0 matches any requested type. Otherwise the ids must be equal:
  // asking for 7 on a resource with 9 gives SchemaMismatch.
  if (schema && res->schema_id != 0 && res->schema_id != *schema) {
    return kivo::err(SdkError::SchemaMismatch{*schema, res->schema_id, std::string(path)});
  }
  *data_format = res->data_format;
  return hub_->subscribe_real(serial_number_, path, client_);
}

kivo::Result<UntypedSubscription, SdkError> KivoDevice::subscribe_untyped(std::string_view path) const {
  // open_subscription needs somewhere to put the format; an untyped subscription does not pass it
  // on.
  std::uint8_t format = 0;
  auto sub = KIVO_TRY(open_subscription(path, std::nullopt, {}, &format));
  return UntypedSubscription(std::string(path), serial_number_, hub_, std::move(sub));
}

// Goes directly to the client, without the hub, the path check or a log line. Errors come from the
// client, translated with the path.
kivo::Result<kivo_client::stream::RawStream, SdkError> KivoDevice::subscribe_raw(std::string_view path) const {
  return client_->subscribe_raw(path).map_err([path](auto e) { return from_client(std::move(e), path); });
}

// The resource must exist and allow publishing. No schema is compared, so matching the payload to
// the topic is left to the caller.
kivo::Result<kivo_client::RawPublisher, SdkError> KivoDevice::open_publisher(std::string_view path) const {
  KIVO_TRY(validate_topic_path(path));
  const auto res = resource_info(path);
  if (!res) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (!res->can_pub) return kivo::err(SdkError::AccessDenied{std::string(path), "PUB"});
  return client_->publish_raw(path).map_err([path](auto e) { return from_client(std::move(e), path); });
}

kivo::Result<kivo::Unit, SdkError> KivoDevice::check_observation(std::string_view path, std::uint16_t schema) const {
  KIVO_INFO(kLogTarget, "[{}] OBSERVE PUBLISHED {}", serial_number_, path);
  KIVO_TRY(validate_topic_path(path));
  const auto res = resource_info(path);
  if (!res) return kivo::err(SdkError::PathNotFound{std::string(path)});
  if (!res->can_pub) return kivo::err(SdkError::AccessDenied{std::string(path), "PUB"});
  // A byte-vector observer may watch a resource whose data_format is 2 even if the schema ids
  // differ. With any other format, the byte vector has to match like any other type.
  const bool raw_bytes = schema == kByteVectorSchemaId && res->data_format == 2;
  if (res->schema_id != 0 && res->schema_id != schema && !raw_bytes) {
    return kivo::err(SdkError::SchemaMismatch{schema, res->schema_id, std::string(path)});
  }
  // Checked last, so a wrong path, access or schema is reported first on every backend.
  if (client_->backend_kind() != kivo_client::BackendKind::Zenoh) {
    return kivo::err(SdkError::UnsupportedOperation{"published observation requires an existing shared Zenoh session"});
  }
  return kivo::Unit{};
}

SdkError KivoDevice::observation_error(kivo_client::ClientError e, std::string_view path) {
  return from_client(std::move(e), path);
}

// An action is started by writing true to its resource. The name comes without the leading slash:
// "reboot" is looked up and written as "/reboot", while errors carry the name as the caller gave
// it.
kivo::Result<kivo::Unit, SdkError> KivoDevice::execute(std::string_view name) const {
  KIVO_INFO(kLogTarget, "[{}] EXECUTE {}", serial_number_, name);
  KIVO_TRY(validate_topic_path(name));
  const std::string resource = fmt::format("/{}", name);
  const auto res = resource_info(resource);
  if (!res) return kivo::err(SdkError::PathNotFound{std::string(name)});
  if (!res->can_exec) return kivo::err(SdkError::AccessDenied{std::string(name), "ACTION"});
  KIVO_TRY(
      set_typed<bool>(*client_, resource, true).map_err([name](auto e) { return from_client(std::move(e), name); }));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::device
