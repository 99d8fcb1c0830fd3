/*
 * Publishes hand skeletons or tip poses from the newest FK snapshot of a glove. Both create
 * functions go through start, which spawns run_snapshot_topic with a SnapshotPublisher for the
 * chosen topic. An input message serves only as a trigger: its content is not read, and the data
 * comes from the slot shared with the task that solves the joint angles. The publisher remembers
 * the last sequence number it emitted, so the same snapshot is not sent twice in a row.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/snapshot_topics.hpp"

#include <utility>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

using kivo_client::stream::SharedBytes;

// The slot is looked up with sn_ because sn has been moved from by then, so sn_ must stay declared
// before slot_.
SnapshotPublisher::SnapshotPublisher(SnapshotTopic topic, std::string sn, Handedness side)
    : topic_(topic), sn_(std::move(sn)), wrist_frame_(model::wrist_frame(side)), slot_(fk_snapshot_slot(sn_)) {}

std::string_view SnapshotPublisher::name() const noexcept {
  return topic_ == SnapshotTopic::HandSkeleton ? "hand_skeleton" : "tip_poses";
}

std::string_view SnapshotPublisher::target() const noexcept {
  return topic_ == SnapshotTopic::HandSkeleton ? hand_skeleton::kTarget : tip_poses::kTarget;
}

// Returns the encoded message for the newest snapshot, or nullopt if there is none yet or it has
// been emitted already.
std::optional<std::vector<std::uint8_t>> SnapshotPublisher::on_trigger() {
  const FkSnapshotSlot::Ptr s = slot_->latest();
  if (!s) {
    KIVO_DEBUG(target(), "{}: FK snapshot not yet available, skipping frame", name());
    return std::nullopt;
  }
  if (last_emitted_) {
    // Happens when the solver outruns this task: if two snapshots are published before the first
    // trigger is handled, that trigger emits the second one and the next trigger finds it
    // unchanged. The lost output is counted as one lagged message.
    if (s->seq == *last_emitted_) {
      stream_stats::record_lagged_messages(sn_, name(), 1);
      KIVO_DEBUG(target(), "{}: duplicate trigger for share seq={}, skipping", name(), s->seq);
      return std::nullopt;
    }
    // An advance of 1 is the normal case; going from 7 to 10 gives 3, meaning two snapshots were
    // never emitted here. The difference is kept in 32 bits, so a step from 4294967295 to 0 also
    // counts as 1. The gap is only logged, and the newest snapshot is still sent.
    const std::uint32_t advanced = s->seq - *last_emitted_;
    if (advanced != 1) {
      KIVO_DEBUG(target(), "{}: share advanced {} frames since last emit (seq {} → {}), consumer lag", name(), advanced,
                 *last_emitted_, s->seq);
    }
  }
  last_emitted_ = s->seq;
  if (topic_ == SnapshotTopic::HandSkeleton)
    return kivo_core::codec::encode_postcard(skeleton_message(*s, wrist_frame_));
  // Counts emitted tip pose messages only, so skipped triggers leave no gap in the numbers and it
  // differs from the snapshot's seq.
  ++counter_;
  return kivo_core::codec::encode_postcard(tip_poses_message(*s, wrist_frame_, counter_));
}

// Handles triggers one by one without draining the queue, leaving it to on_trigger to recognise
// those whose snapshot has already gone out. Ends when the source closes or a send fails.
kivo::rt::Task<void> run_snapshot_topic(kivo_client::stream::StreamReceiver input,
                                        kivo_client::stream::StreamSender output, SnapshotPublisher publisher) {
  for (;;) {
    auto next = input.recv();
    auto got = co_await next;
    if (!got.ok()) {
      const auto e = got.error();
      if (e.is_closed()) {
        KIVO_DEBUG(publisher.target(), "{} handler: source closed", publisher.name());
        co_return;
      }
      // After a lag the loop just waits for the next trigger. Nothing has to be caught up, since
      // on_trigger reads the newest snapshot anyway.
      stream_stats::record_lagged_messages(publisher.device_sn(), publisher.name(), e.skipped);
      KIVO_WARN(publisher.target(), "{} handler lagged {} messages", publisher.name(), e.skipped);
      continue;
    }
    auto bytes = publisher.on_trigger();
    if (!bytes) continue;
    if (!output.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))).ok()) co_return;
  }
}

namespace {

// A null store is not an error here, unlike for the joint angles; the publisher is then created
// with an empty serial number.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> start(SnapshotTopic topic,
                                                                  kivo_client::stream::StreamReceiver input,
                                                                  const params::SdkParamStore::Ptr& store,
                                                                  const resource_table::DependencyValues& values,
                                                                  const kivo::rt::Handle& runtime) {
  const Handedness side = model::emf_tx_frame(hand_side_entry(values)).side;
  SnapshotPublisher publisher(topic, store ? store->device_sn() : std::string(), side);
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kSnapshotTopicCapacity);
  runtime.spawn(run_snapshot_topic(std::move(input), std::move(tx), std::move(publisher)));
  return std::move(rx);
}

}  // namespace

namespace hand_skeleton {
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  return start(SnapshotTopic::HandSkeleton, std::move(input), store, values, runtime);
}
}  // namespace hand_skeleton

namespace tip_poses {
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  return start(SnapshotTopic::TipPoses, std::move(input), store, values, runtime);
}
}  // namespace tip_poses

}  // namespace kivo_sdk::devices::kivo_glove::handlers
