/*
 * Finds where a topic's messages come from, then starts a pump that delivers them to the callback.
 * The device, if given, is asked first and fills the source for its own topics; an empty source
 * afterwards means that the global topics are still to be tried. Either way the source ends up in
 * start_subscription, and the resulting record is boxed into the caller's handle. The handle is
 * written only on success.
 */
#include "pubsub/open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "pubsub/pump.hpp"
#include "pubsub/subscription.hpp"

namespace kivo_sdk_c {

namespace {

constexpr const char* kFn = "kivo_sub_open";

// The two texts tell the caller whether a device was searched at all or whether passing one might
// help.
std::int32_t not_found(std::string_view topic, bool with_device) {
  if (with_device) {
    return fail(kErrNotFound, fmt::format("kivo_sub_open: path '{}' not found in device or global topics", topic));
  }
  return fail(kErrNotFound, fmt::format("kivo_sub_open: path '{}' not found in global topics, and no device handle "
                                        "was provided to look up device-scope topics",
                                        topic));
}

// A global topic: one the connected devices list as global and the device
// classes serve merged over all devices.
std::int32_t open_global(std::string_view topic, bool with_device, std::optional<PumpSource>& source) {
  const auto manager = kivo_sdk::manager::sdk_manager_global();
  const auto globals = manager->list_global_topics();
  const bool listed = std::any_of(globals.begin(), globals.end(), [&](const auto& t) { return t.path == topic; });
  if (!listed || !kivo_sdk::devices::is_global_topic(topic)) return not_found(topic, with_device);
  // From here on the topic is known, so a failure is reported as an SDK error and no longer as a
  // missing path.
  auto merged = manager->subscribe_virtual_global_untyped(std::string(topic));
  if (!merged) return report_sdk_error(merged.error());
  // Dropping the subscription when the pump ends gives back the merged
  // record's reference under the pseudo device. A global subscription has no
  // rate control, so the record needs no hub.
  source.emplace(PumpSource{std::move(merged->subscription), std::nullopt, nullptr});
  return kOk;
}

}  // namespace

std::int32_t open_subscription(const KivoDevice* dev, const char* topic, KivoSubCallback cb, void* user_data,
                               KivoSubscription** out_sub) {
  // The pointers are checked before the topic text, so no subscription exists yet when one of them
  // is refused.
  if (out_sub == nullptr) return fail(kErrInvalidArg, "kivo_sub_open: NULL out_sub");
  if (cb == nullptr) return fail(kErrInvalidArg, "kivo_sub_open: NULL callback");
  auto text = c_str_arg(topic);
  if (!text) return text.error();
  const std::string_view path = *text;

  std::optional<PumpSource> source;
  if (dev != nullptr) {
    if (auto refused = refuse_on_runtime_thread(kFn)) return *refused;
    const auto device = device_of(dev);
    using kivo_sdk::device::TopicClass;
    switch (device->classify_topic(path)) {
      case TopicClass::RealTopic:
      case TopicClass::VirtualTopic: {
        // The device handle writes the parameter-log line ("SUBSCRIBE UNTYPED").
        auto sub = device->subscribe_untyped(path);
        if (!sub) return report_sdk_error(sub.error());
        // The serial number and the hub are what kivo_sub_set_rate later uses to address this
        // stream; a global source carries neither.
        source.emplace(PumpSource{std::move(sub).value(), device->serial_number(), device->hub()});
        break;
      }
      // Returns at once without trying the global topics, with the same text as for a path that
      // does not exist.
      case TopicClass::InternalTopic: return not_found(path, true);
      case TopicClass::UnknownTopic: break;
    }
  }
  if (!source) {
    const std::int32_t st = open_global(path, dev != nullptr, source);
    // Tests the source and not the status: open_global fills it only on the path that returns kOk,
    // so an empty source means that st holds the error.
    if (!source) return st;
  }

  // The pump thread starts inside this call, so the callback can already run before out_sub is
  // written. If the thread cannot start, the error is a status that has already been reported.
  auto record = start_subscription(kFn, std::move(*source), cb, user_data);
  if (!record) return record.error();
  *out_sub = box_handle<KivoSubscription>(std::move(record).value());
  return kOk;
}

}  // namespace kivo_sdk_c
