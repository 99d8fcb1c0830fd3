// The transforms a calibration run's recording captured, kept for its step
// files: the /tf records in arrival order, the /tf_static records not yet
// folded, and the folded /tf_static snapshot (the latest transform of every
// edge, keyed by parent then child frame).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::calibration_recording {

using kivo_core::schemas::FrameTransform;
using kivo_core::schemas::FrameTransforms;

enum class TransformTopic : std::uint8_t { Tf = 0, TfStatic = 1 };

// One FrameTransforms message as captured: its compact JSON, its edges and
// the wall-clock time it arrived.
struct TransformRecord {
  std::string json;
  std::vector<FrameTransform> edges;
  std::uint64_t log_time = 0;
};
TransformRecord to_json_record(const FrameTransforms& message, std::uint64_t log_time);

// What a step's file takes of the history.
struct StepTransforms {
  std::vector<TransformRecord> tf;        // /tf records inside the window
  std::vector<TransformRecord> baseline;  // the snapshot, then /tf_static records inside the window
};

class TransformHistory {
 public:
  void append(TransformTopic topic, TransformRecord record);
  // The step of the window [start, end] (both ends included): copies of the
  // /tf records inside it; /tf records up to its end dropped; the pending
  // /tf_static records up to its start folded, the snapshot (one message of
  // every edge in key order, at the latest log time it holds) and the
  // pending /tf_static records inside the window as the baseline; then the
  // pending records up to its end folded.
  StepTransforms take_step(std::uint64_t start, std::uint64_t end);

 private:
  void fold_until(std::uint64_t until);

  struct Edge {
    FrameTransform transform;
    std::uint64_t log_time = 0;
  };
  std::mutex m_;
  std::deque<TransformRecord> tf_;
  std::deque<TransformRecord> pending_static_;
  std::map<std::pair<std::string, std::string>, Edge> snapshot_;
};

}  // namespace kivo_sdk::calibration_recording
