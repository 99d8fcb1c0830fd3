/*
 * Tells whether a complete frame with a matching CRC starts at or after from; the loop bound
 * leaves header_at at least two bytes.
 */
#include "kivo_hand/device/glove/tactile_scan.hpp"

namespace kivo_hand::tactile_scan_detail {

bool intact_frame_from(std::span<const std::uint8_t> buf, std::size_t from) {
  for (std::size_t q = from; q + 1 < buf.size(); ++q) {
    if (buf[q] != kTactileSync) continue;
    const Header h = header_at(buf, q);
    if (h.kind == Header::Frame && buf.size() - q >= h.size && crc_matches(buf.subspan(q, h.size))) return true;
  }
  return false;
}

}  // namespace kivo_hand::tactile_scan_detail
