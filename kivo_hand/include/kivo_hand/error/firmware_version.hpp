// FirmwareVersion: the four bytes major, minor, patch and suffix of a version
// that the hand reports in a u32 object (least significant byte first).
// Versions order byte by byte, the suffix compared as an unsigned byte; the
// text form is "major.minor.patch" and, for a suffix other than '~', either
// "-rc{n}" for a letter (A or a is 0) or "-{byte}".
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_hand {

struct FirmwareVersion {
  // The suffix byte of a version without suffix.
  static constexpr std::uint8_t kNoSuffix = '~';

  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::uint8_t suffix = 0;

  static constexpr FirmwareVersion from_u32(std::uint32_t packed) noexcept {
    return {static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
            static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 24)};
  }
  constexpr std::uint32_t to_u32() const noexcept {
    return std::uint32_t{major} | std::uint32_t{minor} << 8 | std::uint32_t{patch} << 16 | std::uint32_t{suffix} << 24;
  }

  // Major, then minor, then patch, then the suffix byte; the first difference
  // decides.
  static constexpr std::strong_ordering cmp(const FirmwareVersion& a, const FirmwareVersion& b) noexcept {
    return a <=> b;
  }
  constexpr auto operator<=>(const FirmwareVersion&) const = default;

  // "6.4.0-rc9" for 6.4.0J, "2.9.1" for 2.9.1~, "3.0.0-0" for suffix byte 0.
  std::string to_string() const;
};

}  // namespace kivo_hand

template <>
struct fmt::formatter<kivo_hand::FirmwareVersion> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_hand::FirmwareVersion& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
