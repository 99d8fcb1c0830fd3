// hand_skeleton and tip_poses: each hand_joint_angles message is a trigger
// (its payload is not read) to publish from the glove's snapshot slot. A
// trigger that finds no snapshot, or the one already published, publishes
// nothing; a snapshot more than one frame on is published with a debug line.
// tip_poses numbers its messages itself (1, 2, ...). Log targets
// "kivo_sdk::devices::kivo_glove::handlers::hand_skeleton" and
// "...::tip_poses".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/dependency_values.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/fk_snapshot.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

inline constexpr std::size_t kSnapshotTopicCapacity = 16;

enum class SnapshotTopic { HandSkeleton, TipPoses };

// The state of one hand_skeleton or tip_poses task.
class SnapshotPublisher {
 public:
  SnapshotPublisher(SnapshotTopic topic, std::string sn, Handedness side);

  // The postcard bytes to publish for one trigger, or nothing.
  std::optional<std::vector<std::uint8_t>> on_trigger();

  SnapshotTopic topic() const noexcept { return topic_; }
  std::string_view name() const noexcept;    // "hand_skeleton" or "tip_poses"
  std::string_view target() const noexcept;  // the topic's log target
  const std::string& device_sn() const noexcept { return sn_; }

 private:
  SnapshotTopic topic_;
  std::string sn_;
  std::string wrist_frame_;
  std::shared_ptr<FkSnapshotSlot> slot_;
  std::optional<std::uint32_t> last_emitted_;
  std::uint32_t counter_ = 0;  // tip_poses only
};

// Ends when the trigger input closes or no receiver of `output` is left.
kivo::rt::Task<void> run_snapshot_topic(kivo_client::stream::StreamReceiver input,
                                        kivo_client::stream::StreamSender output, SnapshotPublisher publisher);

namespace hand_skeleton {
inline constexpr std::string_view kTarget = log_target::kGloveHandSkeletonTarget;
// Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);
}  // namespace hand_skeleton

namespace tip_poses {
inline constexpr std::string_view kTarget = log_target::kGloveTipPosesTarget;
// Never fails.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);
}  // namespace tip_poses

}  // namespace kivo_sdk::devices::kivo_glove::handlers
