// Field kinds with a fixed upper bound, stored inline (no heap): a text of at
// most N bytes and a list of at most N elements. Device-protocol records use
// them where the device side has fixed-size rooms.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kivo_core/schemas/types.hpp"

namespace kivo_core::schemas {

template <std::size_t N>
using BoundedSize =
    std::conditional_t<(N < 256), std::uint8_t, std::conditional_t<(N < 65536), std::uint16_t, std::size_t>>;

// A text of at most N bytes. The bytes after the text are kept zero.
template <std::size_t N>
class BoundedString {
 public:
  static constexpr std::size_t kCapacity = N;

  constexpr BoundedString() = default;

  // Replaces the text; false (text unchanged) when it is longer than N bytes.
  constexpr bool assign(std::string_view s) noexcept {
    if (s.size() > N) return false;
    buf_ = {};
    std::copy(s.begin(), s.end(), buf_.begin());
    len_ = static_cast<BoundedSize<N>>(s.size());
    return true;
  }
  constexpr void clear() noexcept {
    buf_ = {};
    len_ = 0;
  }

  constexpr std::string_view view() const noexcept { return {buf_.data(), len_}; }
  constexpr operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  constexpr const char* data() const noexcept { return buf_.data(); }
  constexpr std::size_t size() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }

  constexpr bool operator==(const BoundedString& o) const noexcept { return view() == o.view(); }
  constexpr bool operator==(std::string_view s) const noexcept { return view() == s; }

 private:
  std::array<char, N> buf_{};
  BoundedSize<N> len_ = 0;
};

// A list of at most N elements, stored inline.
template <class T, std::size_t N>
class BoundedVec {
 public:
  static constexpr std::size_t kCapacity = N;
  using value_type = T;

  constexpr BoundedVec() = default;

  // Appends; false (list unchanged) when the list is full.
  constexpr bool push_back(const T& v) {
    if (len_ == N) return false;
    items_[len_++] = v;
    return true;
  }
  // Appends a default element and returns it; the list must not be full.
  constexpr T& emplace_back() {
    items_[len_] = T{};
    return items_[len_++];
  }
  constexpr void clear() noexcept { len_ = 0; }

  constexpr std::size_t size() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  constexpr bool full() const noexcept { return len_ == N; }
  constexpr T* data() noexcept { return items_.data(); }
  constexpr const T* data() const noexcept { return items_.data(); }
  constexpr T* begin() noexcept { return items_.data(); }
  constexpr T* end() noexcept { return items_.data() + len_; }
  constexpr const T* begin() const noexcept { return items_.data(); }
  constexpr const T* end() const noexcept { return items_.data() + len_; }
  constexpr T& operator[](std::size_t i) noexcept { return items_[i]; }
  constexpr const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  constexpr std::span<const T> items() const noexcept { return {items_.data(), len_}; }

  constexpr bool operator==(const BoundedVec& o) const {
    return len_ == o.len_ && std::equal(begin(), end(), o.begin());
  }

 private:
  std::array<T, N> items_{};
  BoundedSize<N> len_ = 0;
};

template <std::size_t N>
struct KindNotation<BoundedString<N>> {
  static std::string text() { return "String<" + std::to_string(N) + ">"; }
};
template <class T, std::size_t N>
struct KindNotation<BoundedVec<T, N>> {
  static std::string text() { return "Vec<" + type_notation<T>() + ", " + std::to_string(N) + ">"; }
};

}  // namespace kivo_core::schemas
