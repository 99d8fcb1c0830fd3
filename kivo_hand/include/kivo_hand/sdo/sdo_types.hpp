// The addresses and values of the hand's object dictionary as the SDO
// messages carry them: SdoKey (index, sub-index), SdoValue (an unsigned value
// of one of four widths) and SdoReply (one entry of a reply payload).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kivo_hand {

// An object of the dictionary. Ordered by index, then sub-index.
struct SdoKey {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;

  auto operator<=>(const SdoKey&) const = default;
  // `SdoKey { index: 8193, sub: 3 }`.
  std::string debug_string() const;
};

struct SdoKeyHash {
  std::size_t operator()(SdoKey k) const noexcept {
    return std::hash<std::uint32_t>{}((std::uint32_t{k.index} << 8) | k.sub);
  }
};

// A list of keys in debug form: `[SdoKey { index: 8193, sub: 3 }, ...]`.
std::string sdo_keys_debug(const std::vector<SdoKey>& keys);
// Found by the error types' debug writer through the element type.
inline void append_debug(std::string& out, const std::vector<SdoKey>& keys) { out += sdo_keys_debug(keys); }

enum class SdoWidth : std::uint8_t { U8, U16, U32, U64 };

// An unsigned value of one width. Two values are equal only when both width
// and number are.
class SdoValue {
 public:
  constexpr SdoValue() = default;
  static constexpr SdoValue U8(std::uint8_t v) noexcept { return {SdoWidth::U8, v}; }
  static constexpr SdoValue U16(std::uint16_t v) noexcept { return {SdoWidth::U16, v}; }
  static constexpr SdoValue U32(std::uint32_t v) noexcept { return {SdoWidth::U32, v}; }
  static constexpr SdoValue U64(std::uint64_t v) noexcept { return {SdoWidth::U64, v}; }
  // The value of `width` from the low bytes of `raw`.
  static constexpr SdoValue of(SdoWidth width, std::uint64_t raw) noexcept {
    const unsigned bits = 8u << static_cast<unsigned>(width);
    return {width, bits == 64 ? raw : raw & ((std::uint64_t{1} << bits) - 1)};
  }

  constexpr SdoWidth width() const noexcept { return width_; }
  constexpr std::uint64_t value() const noexcept { return value_; }
  // Bytes on the wire: 1, 2, 4 or 8.
  constexpr std::size_t size() const noexcept { return std::size_t{1} << static_cast<unsigned>(width_); }

  bool operator==(const SdoValue&) const = default;
  // `U16(500)`.
  std::string debug_string() const;

 private:
  constexpr SdoValue(SdoWidth width, std::uint64_t value) noexcept : width_(width), value_(value) {}

  SdoWidth width_ = SdoWidth::U8;
  std::uint64_t value_ = 0;
};

// One entry of an SDO reply payload.
struct SdoReply {
  struct ReadOk {
    std::uint16_t index;
    std::uint8_t sub;
    SdoValue value;
    bool operator==(const ReadOk&) const = default;
  };
  struct ReadErr {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t code;
    bool operator==(const ReadErr&) const = default;
  };
  struct WriteOk {
    std::uint16_t index;
    std::uint8_t sub;
    bool operator==(const WriteOk&) const = default;
  };
  struct WriteErr {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint32_t code;
    bool operator==(const WriteErr&) const = default;
  };

  std::variant<ReadOk, ReadErr, WriteOk, WriteErr> entry;

  bool operator==(const SdoReply&) const = default;
  SdoKey key() const noexcept;
  // `ReadOk { index: 4192, sub: 0, value: U8(42) }`, `WriteOk { index: 8193, sub: 3 }`.
  std::string debug_string() const;
};

// What a finished sdo_read returns: one value per key read.
using SdoResults = std::unordered_map<SdoKey, SdoValue, SdoKeyHash>;

// One object of an sdo_write and the value written to it.
struct SdoWrite {
  SdoKey key;
  SdoValue value;
};

}  // namespace kivo_hand
