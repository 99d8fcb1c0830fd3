// synthesized/hand_joint_angles, synthesized/hand_skeleton and
// synthesized/tip_poses: while one runs it counts as a synthesized consumer
// of its glove, which makes the hand_joint_angles task fuse EMF and IMU; on
// each hand_joint_angles message (a clock only, never decoded) it publishes
// the glove's latest synthesized message of its kind once per new object.
// Log target "kivo_sdk::devices::kivo_glove::handlers::synthesized".
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::synthesized {

inline constexpr std::string_view kTarget = log_target::kGloveSynthesizedTarget;
inline constexpr std::size_t kOutputCapacity = 16;

// One running consumer of a glove's synthesized outputs; unregisters when it goes.
class ConsumerRegistration {
 public:
  explicit ConsumerRegistration(std::string sn);
  ~ConsumerRegistration();
  ConsumerRegistration(ConsumerRegistration&& o) noexcept : sn_(std::move(o.sn_)), live_(o.live_) { o.live_ = false; }
  ConsumerRegistration(const ConsumerRegistration&) = delete;
  ConsumerRegistration& operator=(const ConsumerRegistration&) = delete;
  ConsumerRegistration& operator=(ConsumerRegistration&&) = delete;

 private:
  std::string sn_;
  bool live_ = true;
};

// Adds 1 to the glove's consumer count (an absent entry starts at 0).
ConsumerRegistration synthesized_consumer_register(std::string sn);
// Takes 1 back; the entry goes when it held less than 2; a missing entry is left alone.
void synthesized_consumer_unregister(std::string_view sn);

// The output map of a message type.
template <class Msg>
SerialRegistry<Msg>& output_map();
template <>
inline SerialRegistry<kivo_core::schemas::FusedHandJointAngles>&
output_map<kivo_core::schemas::FusedHandJointAngles>() {
  return synthesized_outputs().joint_angles;
}
template <>
inline SerialRegistry<kivo_core::schemas::HandSkeleton>& output_map<kivo_core::schemas::HandSkeleton>() {
  return synthesized_outputs().hand_skeleton;
}
template <>
inline SerialRegistry<kivo_core::schemas::FingertipPoses>& output_map<kivo_core::schemas::FingertipPoses>() {
  return synthesized_outputs().tip_poses;
}

// Per tick of `input` (the messages already queued behind it taken with it):
// the glove's entry of Msg's map when it is another object than the last one
// published. Ends when the input closes or no receiver of `output` is left.
template <class Msg>
kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         std::string sn, std::string path) {
  const ConsumerRegistration registration = synthesized_consumer_register(sn);
  typename SerialRegistry<Msg>::Ptr last;
  const ReceiveTexts receive{kTarget,
                             sn,
                             {},
                             fmt::format("{} handler: lagged {{}} messages", path),
                             fmt::format("{} handler: source closed", path)};
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    const Received received = sort_received(got, receive);
    if (received == Received::Closed) co_return;
    if (received == Received::Lagged) continue;
    kivo_client::stream::SharedBytes tick = std::move(got).value();
    take_newest(input, tick);
    if (output.receiver_count() == 0) co_return;
    typename SerialRegistry<Msg>::Ptr current = output_map<Msg>().get(sn);
    if (!current) {
      last.reset();
      continue;
    }
    if (current == last) continue;
    // Encoding into a growing buffer cannot fail.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kivo_core::codec::encode_postcard(*current));
    if (!output.send(std::move(bytes)).ok()) co_return;
    last = std::move(current);
  }
}

// The factory of the row `path` publishing Msg; never fails.
template <class Msg>
resource_table::VirtualResourceHandler create(std::string path) {
  return
      [path = std::move(path)](
          kivo_client::stream::StreamReceiver input, params::SdkParamStore::Ptr store, resource_table::DependencyValues,
          kivo::rt::Handle runtime) -> kivo::Result<kivo_client::stream::StreamReceiver, SdkError> {
        std::string sn = store ? store->device_sn() : std::string();
        auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(kOutputCapacity);
        runtime.spawn(run<Msg>(std::move(input), std::move(tx), std::move(sn), path));
        return std::move(rx);
      };
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::synthesized
