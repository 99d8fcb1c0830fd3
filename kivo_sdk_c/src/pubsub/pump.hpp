// Delivery of a subscription's frames to the host: one pump thread per
// subscription, which enters the hub runtime and drives sub_stream_pump, the
// only caller of the host's callback.
//
// The pump waits for the stop signal or the next item of the SDK
// subscription, the stop signal first:
//   frame         callback(0, bytes, len, 0, 0), then wait again
//   lag of n      last error "subscription lagged, skipped {n} frame(s)",
//                 callback(1, NULL, 0, 0, n), then wait again
//   disconnected  last error "subscription stream disconnected",
//                 callback(2, ...), stop
//   other error   last error "subscription stream error: {text}",
//                 callback(3, ...), stop
//   stop signal   callback(2, ...) (last error untouched), stop
// so every pump makes exactly one terminal call (status 2 or 3) and none
// after it, unless the subscription was closed from its own callback, after
// which it makes no call at all. On stop it drops the SDK subscription
// (releasing its hub reference).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_sdk/device/subscription.hpp"
#include "kivo_sdk_c.h"
#include "pubsub/subscription.hpp"

namespace kivo_sdk_c {

struct PumpSource {
  kivo_sdk::device::UntypedSubscription subscription;
  std::optional<std::string> serial_number;  // none for a global topic
  std::shared_ptr<kivo_sdk::hub::SubscriptionHub> hub;
};

// Builds the subscription record and starts its pump thread through
// `threads`. A thread that cannot start gives KIVO_ERR_INTERNAL with "{fn}:
// cannot start the subscription thread: {reason}"; the SDK subscription is
// released and nothing is left behind.
kivo::Result<std::shared_ptr<SubscriptionRecord>, std::int32_t> start_subscription(
    const char* fn, PumpSource source, KivoSubCallback cb, void* user_data, PumpThreads& threads = real_pump_threads());

// Stores the hook the record runs once when it goes, after its pump thread
// has ended.
void attach_close_hook(SubscriptionRecord& record, std::function<void()> hook);

// kivo_sub_close's work: drops the handle's reference (the close sequence
// runs when it was the last). On a pump thread it never waits for a pump:
// it stops the closed pump (silently from the subscription's own callback)
// and leaves the record to the closed pump's thread.
void close_subscription(KivoSubscription* sub) noexcept;

}  // namespace kivo_sdk_c
