/*
 * Opens message sources for recording by schema id. Each entry point looks up the row of functions
 * for the payload type, calls the one that fits the source, and wraps the raw subscription or
 * stream in a receiver that keeps using the same row. An id without a row ends in
 * UnsupportedSchema before any subscription is attempted, and SDK failures are passed on as
 * RecordingError.
 */
#include "kivo_recording/schema_dispatch/dispatch.hpp"

#include <utility>

#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/schema_dispatch/payload_ops.hpp"
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_recording::schema_dispatch {

namespace {

// Builds the error for an unknown schema id and logs it only if a message is given; an empty one
// keeps the call silent.
RecordingError unsupported(kivo_core::SchemaId schema_id, std::string_view event_message) {
  if (!event_message.empty()) {
    // Widened to unsigned so that the id is logged as a number whatever the width of SchemaId.
    const unsigned id = schema_id;
    log_event(kivo::log::Level::Error, log_target::kSchemaDispatch, event_message, field("schema_id", id));
  }
  return RecordingError(RecordingError::UnsupportedSchema{schema_id});
}

constexpr std::string_view kUnsupportedDevice = "Unsupported schema ID for recording subscription";
constexpr std::string_view kUnsupportedGlobal = "Unsupported schema ID for global recording subscription";

// Shared tail of both global entry points, which differ only in where the hub comes from.
ReceiverResult global_receiver(const PayloadOps& ops, const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub,
                               std::string_view topic) {
  auto sub = ops.subscribe_global(hub, topic);
  if (!sub.ok()) return kivo::err(RecordingError::from_sdk(std::move(sub).error()));
  return make_subscription_receiver(ops, std::move(sub).value());
}

}  // namespace

ReceiverResult start_device_subscription(const kivo_sdk::device::KivoDevice& device, kivo_core::SchemaId schema_id,
                                         std::string_view topic) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr) return kivo::err(unsupported(schema_id, kUnsupportedDevice));
  auto sub = ops->subscribe(device, topic);
  if (!sub.ok()) return kivo::err(RecordingError::from_sdk(std::move(sub).error()));
  // The receiver must get the row that made the subscription, since that row's decoder matches the
  // payload type T that was erased by going raw.
  return make_subscription_receiver(*ops, std::move(sub).value());
}

// Records what is published through the device instead of subscribing to the topic, and therefore
// builds a different kind of receiver.
ReceiverResult start_published_observation(const kivo_sdk::device::KivoDevice& device, kivo_core::SchemaId schema_id,
                                           std::string_view topic) {
  const PayloadOps* ops = payload_ops(schema_id);
  // The empty message means this path returns the error without logging it, unlike the other entry
  // points.
  if (ops == nullptr) return kivo::err(unsupported(schema_id, {}));
  auto stream = ops->observe_published(device, topic);
  if (!stream.ok()) return kivo::err(RecordingError::from_sdk(std::move(stream).error()));
  return make_published_observation_receiver(*ops, std::move(stream).value());
}

// Uses the process-wide hub. The schema is checked first, so an unsupported id does not touch the
// global SDK manager.
ReceiverResult start_global_subscription(kivo_core::SchemaId schema_id, std::string_view topic) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr) return kivo::err(unsupported(schema_id, kUnsupportedGlobal));
  (void)kivo_sdk::manager::sdk_manager_global();
  return global_receiver(*ops, kivo_sdk::hub::Hub::global(), topic);
}

// Same as the global variant, but on a hub passed in by the caller and without going through the
// SDK manager.
ReceiverResult start_global_subscription_on(const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub,
                                            kivo_core::SchemaId schema_id, std::string_view topic) {
  const PayloadOps* ops = payload_ops(schema_id);
  if (ops == nullptr) return kivo::err(unsupported(schema_id, kUnsupportedGlobal));
  return global_receiver(*ops, hub, topic);
}

}  // namespace kivo_recording::schema_dispatch
