// The dispatchers: from a channel's (device, topic, schema ID) to its typed
// receiver. The schema ID picks its payload-type row by the catalogue's
// closed match; an ID outside the 119 payload types is UnsupportedSchema and
// subscribes nothing. A failure of the typed operation comes back as
// SdkSubscription holding the SDK error unchanged. Synchronous; on success
// they log nothing of their own. Log target "kivo_recording::schema_dispatch".
#pragma once

#include <memory>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_recording::schema_dispatch {

using ReceiverResult = kivo::Result<TypedReceiverPtr, RecordingError>;

// KivoDevice::subscribe of the ID's type; an unsupported ID logs one error event.
ReceiverResult start_device_subscription(const kivo_sdk::device::KivoDevice& device, kivo_core::SchemaId schema_id,
                                         std::string_view topic);

// KivoDevice::observe_published of the ID's type; an unsupported ID logs nothing.
ReceiverResult start_published_observation(const kivo_sdk::device::KivoDevice& device, kivo_core::SchemaId schema_id,
                                           std::string_view topic);

// The global topic merged over the devices of the process's hub, after the
// process's SDK manager has been made (an unsupported ID logs one error
// event and makes nothing).
ReceiverResult start_global_subscription(kivo_core::SchemaId schema_id, std::string_view topic);

// The same on a given hub, with no manager made.
ReceiverResult start_global_subscription_on(const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub,
                                            kivo_core::SchemaId schema_id, std::string_view topic);

}  // namespace kivo_recording::schema_dispatch
