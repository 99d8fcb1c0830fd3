// Process-wide state through which the handler tasks of one glove share
// results, keyed by the glove's serial number. Each map sits behind its own
// reader-writer lock and holds shared references only: a lookup copies the
// reference under the read lock and computes after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/schemas/records.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

// One map from serial number to a shared value.
template <class V>
class SerialRegistry {
 public:
  using Ptr = std::shared_ptr<const V>;

  // The serial's value, or null.
  Ptr get(std::string_view sn) const {
    std::shared_lock lock(m_);
    const auto it = map_.find(sn);
    return it == map_.end() ? nullptr : it->second;
  }
  // Replaces the serial's value.
  void put(std::string_view sn, Ptr value) {
    std::unique_lock lock(m_);
    map_.insert_or_assign(std::string(sn), std::move(value));
  }
  void remove(std::string_view sn) {
    std::unique_lock lock(m_);
    if (const auto it = map_.find(sn); it != map_.end()) map_.erase(it);
  }

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, Ptr, std::less<>> map_;
};

// The last accepted zone frames of a glove, oldest first, at most kCapacity.
class TactileZonesHistory {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Frame = std::shared_ptr<const kivo_core::schemas::TactileZones>;

  // Appends a frame, dropping the oldest beyond the capacity.
  void push(std::string_view sn, Frame frame);
  // A copy of the serial's frames (references only).
  std::vector<Frame> frames(std::string_view sn) const;
  // The newest frame stamped in [1, t_us], else (or for t_us 0) the newest
  // frame; null when the serial has none.
  Frame newest_at_most(std::string_view sn, std::uint64_t t_us) const;
  void clear(std::string_view sn);

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, std::deque<Frame>, std::less<>> map_;
};

// The number of running synthesized tasks per glove.
class SynthesizedConsumers {
 public:
  void add(std::string_view sn);
  // Takes one back; the entry goes at 0; a missing entry is left alone.
  void remove(std::string_view sn);
  std::uint32_t count(std::string_view sn) const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, std::uint32_t, std::less<>> map_;
};

// The latest synthesized messages of each glove.
struct SynthesizedOutputs {
  SerialRegistry<kivo_core::schemas::HandSkeleton> hand_skeleton;
  SerialRegistry<kivo_core::schemas::FingertipPoses> tip_poses;
  SerialRegistry<kivo_core::schemas::FusedHandJointAngles> joint_angles;

  void remove(std::string_view sn) {
    hand_skeleton.remove(sn);
    tip_poses.remove(sn);
    joint_angles.remove(sn);
  }
};

// The latest residual of a glove as published, with the score of each taxel
// (its smoothed residual over the model's scatter) on which the contact
// thresholds are set.
struct TactileResidualEntry {
  kivo_core::schemas::TactileResidual residual;
  std::vector<float> score;
};

// The process's maps, made on first use and kept for its lifetime.
SerialRegistry<kivo_core::schemas::HandJointAngles>& hand_joint_angles_cache();
SerialRegistry<TactileResidualEntry>& tactile_residual_cache();
TactileZonesHistory& tactile_zones_history();
SynthesizedConsumers& synthesized_consumers();
SynthesizedOutputs& synthesized_outputs();

}  // namespace kivo_sdk::devices::kivo_glove::handlers
