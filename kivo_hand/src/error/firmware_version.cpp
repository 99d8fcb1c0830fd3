/*
 * Formats a version, reading a letter suffix of either case as a candidate number from 0: 1.2.3
 * with 'C' gives 1.2.3-rc2.
 */
#include "kivo_hand/error/firmware_version.hpp"

namespace kivo_hand {

std::string FirmwareVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (suffix == kNoSuffix) return out;
  if (suffix >= 'A' && suffix <= 'Z') return out + fmt::format("-rc{}", suffix - 'A');
  if (suffix >= 'a' && suffix <= 'z') return out + fmt::format("-rc{}", suffix - 'a');
  return out + fmt::format("-{}", suffix);
}

}  // namespace kivo_hand
