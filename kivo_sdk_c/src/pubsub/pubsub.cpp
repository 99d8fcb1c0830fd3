// Publish-and-subscribe family: raw subscriptions, stream rates, the typed
// subscriptions of typed_subscriptions.def, raw publishers and the global
// topic list.
#include <fmt/format.h>

#include <limits>
#include <span>

#include "device/handle.hpp"
#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "pubsub/open.hpp"
#include "pubsub/publisher.hpp"
#include "pubsub/pump.hpp"
#include "pubsub/subscription.hpp"
#include "pubsub/typed.hpp"
#include "records/path_info.hpp"

using namespace kivo_sdk_c;

extern "C" {

// The callback runs on the subscription's own pump thread and may be called before this function
// has returned, so it must not count on the handle being stored yet.
int32_t kivo_sub_open(const KivoDevice* dev, const char* topic, KivoSubCallback cb, void* user_data,
                      KivoSubscription** out_sub) noexcept {
  return call_frame("kivo_sub_open",
                    [&]() -> int32_t { return open_subscription(dev, topic, cb, user_data, out_sub); });
}

// NULL is ignored. From an ordinary thread this waits for the pump thread to end, so the callback
// is over on return. From a pump thread it does not wait: a subscription closing itself gets no
// further callback, but the one in progress still runs, and another subscription's callback may
// still be active. user_data has to stay valid until then.
void kivo_sub_close(KivoSubscription* sub) noexcept {
  call_frame("kivo_sub_close", [&] { close_subscription(sub); });
}

int32_t kivo_sub_set_rate(KivoSubscription* sub, uint32_t rate_hz, uint16_t* out_applied_hz) noexcept {
  return call_frame("kivo_sub_set_rate", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_sub_set_rate", {{sub == nullptr, "NULL sub"}})) return *refused;
    const SubscriptionRecord& rec = *sub->object;
    // Only device subscriptions have a serial number. Global ones also have a null hub, so this
    // test must come before the hub is used below.
    if (!rec.serial_number()) {
      return fail(status_code(SdkStatus::ErrUnsupported),
                  "kivo_sub_set_rate: rate control unavailable for global subscriptions");
    }
    // Checked before the narrowing cast, which would wrap: 65536 would become 0 and 70000 would
    // become 4464. Zero itself is in range and is passed on.
    if (rate_hz > std::numeric_limits<uint16_t>::max()) {
      return fail(kErrInvalidArg, fmt::format("kivo_sub_set_rate: rate_hz {} out of range (0..=65535)", rate_hz));
    }
    if (auto refused = refuse_on_runtime_thread("kivo_sub_set_rate")) return *refused;
    // The hub is addressed by serial number and topic, not by this handle. It returns the rate it
    // applied, which the caller may decline by passing NULL.
    auto applied = rec.hub()->set_stream_rate(*rec.serial_number(), rec.topic(), static_cast<uint16_t>(rate_hz));
    if (!applied) return report_sdk_error(applied.error());
    if (out_applied_hz != nullptr) *out_applied_hz = *applied;
    return kOk;
  });
}

// Defines one exported function per global entry: the path and the record type are fixed by the
// entry, and the null device stands for the missing parameter. The callback type is pasted from
// the record name, so Rec must be a plain identifier with a matching Callback type.
#define KIVO_TYPED_SUB_GLOBAL_(fn, Rec, path)                                                      \
  int32_t fn(Rec##Callback cb, void* user_data, KivoSubscription** out_sub) noexcept {             \
    return call_frame(#fn, [&]() -> int32_t {                                                      \
      return typed_subscribe<Rec>(#fn, TypedScope::Global, nullptr, path, cb, user_data, out_sub); \
    });                                                                                            \
  }
// The same for device topics, with the device handle as an extra first parameter passed on to
// typed_subscribe.
#define KIVO_TYPED_SUB_DEVICE_(fn, Rec, path)                                                                 \
  int32_t fn(const KivoDevice* dev, Rec##Callback cb, void* user_data, KivoSubscription** out_sub) noexcept { \
    return call_frame(#fn, [&]() -> int32_t {                                                                 \
      return typed_subscribe<Rec>(#fn, TypedScope::Device, dev, path, cb, user_data, out_sub);                \
    });                                                                                                       \
  }
// Pastes the scope word into a macro name, so an entry must say exactly GLOBAL or DEVICE; another
// word would name a macro that is not defined here.
#define KIVO_TYPED_SUBSCRIPTION(fn, Rec, path, scope) KIVO_TYPED_SUB_##scope##_(fn, Rec, path)
#include "pubsub/typed_subscriptions.def"
#undef KIVO_TYPED_SUBSCRIPTION
#undef KIVO_TYPED_SUB_DEVICE_
#undef KIVO_TYPED_SUB_GLOBAL_

// The handle is written only on success, so after an error out_pub keeps its earlier value. On
// success the caller ends its use with kivo_pub_close.
int32_t kivo_pub_open(const KivoDevice* dev, const char* topic, KivoPublisher** out_pub) noexcept {
  return call_frame("kivo_pub_open", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_pub_open", {{out_pub == nullptr, "NULL out_pub"}, {dev == nullptr, "NULL device"}}))
      return *refused;
    auto text = c_str_arg(topic);
    if (!text) return text.error();
    auto publisher = handle_object(dev).open_publisher(*text);
    if (!publisher) return report_sdk_error(publisher.error());
    *out_pub = box_handle<KivoPublisher>(std::make_shared<kivo_client::RawPublisher>(std::move(publisher).value()));
    return kOk;
  });
}

int32_t kivo_pub_send(KivoPublisher* pub, const uint8_t* data, size_t len) noexcept {
  return call_frame("kivo_pub_send", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_pub_send", {{pub == nullptr, "NULL publisher"}})) return *refused;
    // A NULL buffer with length 0 is allowed and sends an empty payload; with any other length the
    // span would point at nothing.
    if (data == nullptr && len != 0) return fail(kErrInvalidArg, "kivo_pub_send: NULL buf with nonzero len");
    auto sent = pub->object->send(std::span<const uint8_t>(data, len));
    // The publisher reports a client error, which is converted so that it goes through the same
    // reporting as the SDK's errors.
    if (!sent) return report_sdk_error(kivo_sdk::SdkError::from_client_error(std::move(sent).error()));
    return kOk;
  });
}

// There is no thread to stop here, unlike with a subscription; the handle must not be used
// afterwards.
void kivo_pub_close(KivoPublisher* pub) noexcept {
  call_frame("kivo_pub_close", [&] { release_handle(pub); });
}

// Both out parameters are required, since the array is of no use without its count; they are
// written together once the array has been built.
int32_t kivo_list_global_topics(KivoTopicInfo** out, size_t* out_count) noexcept {
  return call_frame("kivo_list_global_topics", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_list_global_topics", {{out == nullptr || out_count == nullptr, "NULL out parameter"}})) {
      return *refused;
    }
    const auto [array, count] = topic_info_array(kivo_sdk::manager::sdk_manager_global()->list_global_topics(), true);
    *out = array;
    *out_count = count;
    return kOk;
  });
}

}  // extern "C"
