// JointFeedback: the latest joint feedback of a link. The receive thread is
// its only writer (store_pdo_feedback); readers on any thread copy it without
// a lock. Every cell is read and written whole, but a copy of 20 values may
// mix two successive frames.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kivo_hand/device/wire/pdo_codec.hpp"

namespace kivo_hand {

class JointFeedback {
 public:
  // Joint angles in radians, host direction; 0 before any frame.
  JointValues positions() const noexcept { return load(positions_); }
  // Joint efforts as the hand reports them (never negated).
  JointValues efforts() const noexcept { return load(efforts_); }
  std::uint32_t fault_word(std::size_t n) const noexcept { return faults_[n].load(std::memory_order_relaxed); }

  void store_position(std::size_t n, double radians) noexcept {
    positions_[n].store(radians, std::memory_order_relaxed);
  }
  void store_effort(std::size_t n, double effort) noexcept { efforts_[n].store(effort, std::memory_order_relaxed); }
  // Stores `word` and returns the word it replaces.
  std::uint32_t swap_fault_word(std::size_t n, std::uint32_t word) noexcept {
    return faults_[n].exchange(word, std::memory_order_relaxed);
  }

 private:
  using Cells = std::array<std::atomic<double>, kJointCount>;
  static_assert(std::atomic<double>::is_always_lock_free);

  static JointValues load(const Cells& cells) noexcept {
    JointValues out;
    for (std::size_t n = 0; n < kJointCount; ++n) out[n] = cells[n].load(std::memory_order_relaxed);
    return out;
  }

  Cells positions_{};
  Cells efforts_{};
  std::array<std::atomic<std::uint32_t>, kJointCount> faults_{};
};

// Stores one decoded feedback frame: positions (read_id 1) leave efforts and
// fault words as they are; read_id 2 also stores the efforts and swaps in the
// fault words, reporting newly set fault bits through joint_fault_log.
void store_pdo_feedback(JointFeedback& feedback, const PdoFeedback& frame);

}  // namespace kivo_hand
