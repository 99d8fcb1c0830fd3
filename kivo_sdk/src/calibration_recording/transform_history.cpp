/*
 * Keeps transforms until a step claims them by time window. Tf messages are handed out once, while
 * static ones are folded into a snapshot of the latest edge per parent and child, which gives each
 * step its baseline. A mutex guards both.
 */
#include "kivo_sdk/calibration_recording/transform_history.hpp"

#include <algorithm>

#include "kivo_core/codec/json.hpp"

namespace kivo_sdk::calibration_recording {

TransformRecord to_json_record(const FrameTransforms& message, std::uint64_t log_time) {
  return TransformRecord{kivo_core::codec::encode_json(message, 128), message.transforms, log_time};
}

void TransformHistory::append(TransformTopic topic, TransformRecord record) {
  std::lock_guard l(m_);
  (topic == TransformTopic::Tf ? tf_ : pending_static_).push_back(std::move(record));
}

void TransformHistory::fold_until(std::uint64_t until) {
  // Stops at the first later message, so messages must be appended in time order.
  while (!pending_static_.empty() && pending_static_.front().log_time <= until) {
    const TransformRecord& r = pending_static_.front();
    for (const auto& e : r.edges) snapshot_[{e.parent_frame_id, e.child_frame_id}] = Edge{e, r.log_time};
    pending_static_.pop_front();
  }
}

StepTransforms TransformHistory::take_step(std::uint64_t start, std::uint64_t end) {
  std::lock_guard l(m_);
  StepTransforms out;
  // With a window of 100 to 200, tf at 50, 150 and 250 gives 150; 50 is discarded and 250 stays
  // for a later step.
  for (const auto& r : tf_) {
    if (r.log_time >= start && r.log_time <= end) out.tf.push_back(r);
  }
  while (!tf_.empty() && tf_.front().log_time <= end) tf_.pop_front();
  fold_until(start);
  if (!snapshot_.empty()) {
    FrameTransforms all;
    std::uint64_t latest = 0;
    for (const auto& [key, edge] : snapshot_) {
      all.transforms.push_back(edge.transform);
      latest = std::max(latest, edge.log_time);
    }
    out.baseline.push_back(to_json_record(all, latest));
  }
  for (const auto& r : pending_static_) {
    if (r.log_time >= start && r.log_time <= end) out.baseline.push_back(r);
  }
  // Folded only after being copied out, so the next step starts from them.
  fold_until(end);
  return out;
}

}  // namespace kivo_sdk::calibration_recording
