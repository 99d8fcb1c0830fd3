/*
 * Logs a joint's faults when they appear, not for as long as they last. With previous 0x1 and word
 * 0x5 only 0x4 is new; cleared bits are silent.
 */
#include "kivo_hand/device/demux/joint_fault_log.hpp"

#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_hand {

void joint_fault_log(std::size_t finger, std::size_t joint, std::uint32_t previous, std::uint32_t word) {
  std::uint32_t newly = word & ~previous;
  if (newly == 0) return;
  for (const JointFaultBit& row : JOINT_FAULT_BITS) {
    const std::uint32_t mask = std::uint32_t{1} << row.bit;
    if ((newly & mask) == 0) continue;
    KIVO_WARN(log_target::kDeviceDemux, "Joint motor F{}J{}: {}", finger + 1, joint + 1, row.text);
    // Known bits are struck off as they are logged, so what remains after the loop has no row in
    // the table and is logged as one hex value.
    newly &= ~mask;
  }
  if (newly != 0) {
    KIVO_WARN(log_target::kDeviceDemux, "Joint motor F{}J{} reports unknown error bit(s): 0x{:X}", finger + 1,
              joint + 1, newly);
  }
}

}  // namespace kivo_hand
