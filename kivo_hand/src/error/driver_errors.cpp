/*
 * Formats error details as text; of several keys only the first is shown, so index 0x2001, sub 3
 * gives Some((2001, 0003)).
 */
#include "kivo_hand/error/driver_errors.hpp"

#include <fmt/format.h>

namespace kivo_hand {

std::string FrameMagic::debug_string() const { return fmt::format("[{}, {}]", bytes[0], bytes[1]); }

std::string first_key_text(const std::vector<SdoKey>& keys) {
  if (keys.empty()) return "None";
  return fmt::format("Some(({:04X}, {:04X}))", keys.front().index, keys.front().sub);
}

}  // namespace kivo_hand
