/*
 * Holds the process-wide tables through which one glove's tasks share data, keyed by serial
 * number. They cover the latest angles and residuals, a short history of tactile frames, and the
 * number of consumers of synthesized output. The history and the consumer counts take a shared
 * lock for reading and an exclusive one for writing, and hand out copies, never references into
 * their maps.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"

#include <utility>

namespace kivo_sdk::devices::kivo_glove::handlers {

// Appends in arrival order and drops the oldest frames beyond kCapacity. Frames must not be null,
// as newest_at_most dereferences them.
void TactileZonesHistory::push(std::string_view sn, Frame frame) {
  std::unique_lock lock(m_);
  auto it = map_.find(sn);
  if (it == map_.end()) it = map_.emplace(std::string(sn), std::deque<Frame>{}).first;
  it->second.push_back(std::move(frame));
  while (it->second.size() > kCapacity) it->second.pop_front();
}

std::vector<TactileZonesHistory::Frame> TactileZonesHistory::frames(std::string_view sn) const {
  std::shared_lock lock(m_);
  const auto it = map_.find(sn);
  if (it == map_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Searches from the newest frame back for a stamp between 1 and t_us, and falls back to the newest
// frame if none fits or t_us is 0. With stamps 10, 20, 0, 30, a t_us of 25 gives the frame at 20,
// while 5 gives the one at 30. Null is returned only when nothing is stored.
TactileZonesHistory::Frame TactileZonesHistory::newest_at_most(std::string_view sn, std::uint64_t t_us) const {
  std::shared_lock lock(m_);
  const auto it = map_.find(sn);
  if (it == map_.end() || it->second.empty()) return nullptr;
  if (t_us != 0) {
    for (auto f = it->second.rbegin(); f != it->second.rend(); ++f) {
      const std::uint64_t t = (*f)->header.timestamp_us;
      if (t >= 1 && t <= t_us) return *f;
    }
  }
  return it->second.back();
}

void TactileZonesHistory::clear(std::string_view sn) {
  std::unique_lock lock(m_);
  if (const auto it = map_.find(sn); it != map_.end()) map_.erase(it);
}

void SynthesizedConsumers::add(std::string_view sn) {
  std::unique_lock lock(m_);
  auto it = map_.find(sn);
  if (it == map_.end()) it = map_.emplace(std::string(sn), 0).first;
  ++it->second;
}

// Drops the entry when its count would reach zero and ignores an unknown serial number, so a
// surplus remove cannot wrap the unsigned count.
void SynthesizedConsumers::remove(std::string_view sn) {
  std::unique_lock lock(m_);
  const auto it = map_.find(sn);
  if (it == map_.end()) return;
  if (it->second < 2) {
    map_.erase(it);
  } else {
    --it->second;
  }
}

std::uint32_t SynthesizedConsumers::count(std::string_view sn) const {
  std::shared_lock lock(m_);
  const auto it = map_.find(sn);
  return it == map_.end() ? 0 : it->second;
}

// The process's registries are never destroyed: the hub's tasks fill them
// until the process ends, after static objects' destructors have run.
SerialRegistry<kivo_core::schemas::HandJointAngles>& hand_joint_angles_cache() {
  static auto* r = new SerialRegistry<kivo_core::schemas::HandJointAngles>();
  return *r;
}

SerialRegistry<TactileResidualEntry>& tactile_residual_cache() {
  static auto* r = new SerialRegistry<TactileResidualEntry>();
  return *r;
}

TactileZonesHistory& tactile_zones_history() {
  static auto* r = new TactileZonesHistory();
  return *r;
}

SynthesizedConsumers& synthesized_consumers() {
  static auto* r = new SynthesizedConsumers();
  return *r;
}

SynthesizedOutputs& synthesized_outputs() {
  static auto* r = new SynthesizedOutputs();
  return *r;
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
