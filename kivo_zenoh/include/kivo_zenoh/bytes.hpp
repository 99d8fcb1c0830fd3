// Bytes: an immutable payload shared by reference, so that one put reaching
// many subscribers (or one reply kept by several holders) is never copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::zenoh {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::vector<std::uint8_t> data)  // NOLINT(google-explicit-constructor): payloads convert freely
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}
  static Bytes from_string(std::string_view text) { return Bytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

  const std::uint8_t* data() const noexcept { return buf_ ? buf_->data() : nullptr; }
  std::size_t size() const noexcept { return buf_ ? buf_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  std::vector<std::uint8_t> to_vector() const { return buf_ ? *buf_ : std::vector<std::uint8_t>{}; }
  // The bytes as they are, in a string (no UTF-8 check).
  std::string to_string() const { return std::string(reinterpret_cast<const char*>(data()), size()); }
  // The shared buffer itself (never null), for holders that keep payloads without copying.
  std::shared_ptr<const std::vector<std::uint8_t>> shared() const {
    return buf_ ? buf_ : std::make_shared<const std::vector<std::uint8_t>>();
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    auto x = a.span(), y = b.span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
};

}  // namespace kivo::zenoh
