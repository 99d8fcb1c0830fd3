// Helpers of the codec tests: hex byte strings and random values of any
// record type.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/codec/kinds.hpp"
#include "kivo_core/text/hex.hpp"
#include "kivo_testing/hex.hpp"

namespace kivo_core::codec::testing {

using kivo_testing::hex;

// The bytes of a text, as the codecs take them.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out.push_back(' ');
    kivo_core::text::append_hex(out, b);
  }
  return out;
}

// Random values that exercise every encoding path: integers of all
// magnitudes, floats of any bit pattern (or finite ones only, for forms that
// write non-finite values as null), texts with escapes and multi-byte
// characters, short vectors, both states of optionals.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed, bool finite_floats) : rng_(seed), finite_(finite_floats) {}

  template <class T>
  void fill(T& v) {
    namespace sc = kivo_core::schemas;
    if constexpr (std::is_same_v<T, bool>) {
      v = (rng_() & 1) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      // Small, medium and extreme magnitudes alike.
      const std::uint64_t bits = rng_();
      const unsigned width = static_cast<unsigned>(rng_() % (sizeof(T) * 8 + 1));
      const std::uint64_t masked = width == 64 ? bits : bits & ((std::uint64_t{1} << width) - 1);
      v = static_cast<T>(masked);
    } else if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      do {
        if (rng_() % 4 == 0) {
          v = static_cast<T>(static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000) / 8);
        } else {
          v = std::bit_cast<T>(static_cast<Bits>(rng_()));
        }
      } while (finite_ && !std::isfinite(v));
    } else if constexpr (std::is_same_v<T, sc::String>) {
      static constexpr std::string_view kPieces[] = {"a",    "Z",    "0",    " ", "\"", "\\", "/",   "\n",   "\t",
                                                     "\x01", "\x1f", "\x7f", "é", "中", "😀",  "imu", "frame"};
      v.clear();
      const auto n = rng_() % 6;
      for (std::uint64_t i = 0; i < n; ++i) v += kPieces[rng_() % std::size(kPieces)];
    } else if constexpr (sc::IsVec<T>::value) {
      v.clear();
      const auto n = rng_() % 5;
      for (std::uint64_t i = 0; i < n; ++i) {
        typename T::value_type e{};
        fill(e);
        v.push_back(e);
      }
    } else if constexpr (sc::IsArr<T>::value) {
      for (auto& e : v) fill(e);
    } else if constexpr (sc::IsOpt<T>::value) {
      if (rng_() & 1) fill(v.emplace());
      else v.reset();
    } else {
      sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) { fill(m); });
    }
  }

 private:
  std::mt19937_64 rng_;
  bool finite_;
};

}  // namespace kivo_core::codec::testing
