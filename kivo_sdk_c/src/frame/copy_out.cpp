/*
 * Copies texts and bytes into memory the host can read, each function with its own answer to a
 * destination that is too small: cut, refuse or leave alone. Sources are views with explicit
 * lengths, so the terminating NUL is added here.
 */
#include "frame/copy_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "frame/call_frame.hpp"

namespace kivo_sdk_c {

namespace {

constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// A length above the int32 maximum is reported as that maximum instead of wrapping to a negative
// value.
std::int32_t capped(std::size_t n) noexcept { return static_cast<std::int32_t>(std::min(n, kMaxLength)); }

// A byte every empty result points at; never written, never freed.
std::uint8_t g_empty_buffer = 0;

}  // namespace

std::int32_t dev_property_accessor(std::string_view src, char* buf, std::size_t len) noexcept {
  if (len == 0) return capped(src.size());
  if (buf == nullptr) return fail(kErrInvalidArg, "dev_property_accessor: NULL buffer with non-zero len");
  // One byte is kept for the NUL: "hello" with len 4 copies "hel" and returns 3.
  const std::size_t n = std::min(len - 1, src.size());
  std::memcpy(buf, src.data(), n);
  buf[n] = '\0';
  return capped(n);
}

std::int32_t copy_c_string_out(std::string_view fn, std::string_view src, char* buf, std::size_t buf_len,
                               std::size_t* out_needed) noexcept {
  const std::size_t needed = src.size() + 1;
  // Written before the size check, so a call with a NULL buffer fails but still learns the size to
  // allocate.
  if (out_needed != nullptr) *out_needed = needed;
  if (buf != nullptr && buf_len >= needed) {
    std::memcpy(buf, src.data(), src.size());
    buf[src.size()] = '\0';
    return kOk;
  }
  try {
    return fail(kErrBufferTooSmall, fmt::format("{}: buffer too small (need {} bytes including NUL)", fn, needed));
  } catch (...) {
    return kErrBufferTooSmall;
  }
}

void copy_text_field(char* dst, std::size_t cap, std::string_view src) noexcept {
  if (cap == 0) return;
  // The loop below steps back while the first dropped byte is a UTF-8 continuation byte. For "aé"
  // (61 C3 A9) and cap 3, n starts at 2, src[2] is A9, so n becomes 1 and only "a" is kept.
  std::size_t n = std::min(src.size(), cap - 1);
  while (n > 0 && n < src.size() && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, cap - n);
}

void copy_str_whole_or_empty(char* dst, std::size_t cap, std::string_view src) noexcept {
  if (cap == 0 || src.size() > cap - 1) return;
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
}

std::pair<std::uint8_t*, std::size_t> host_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {&g_empty_buffer, 0};
  auto* p = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

void free_host_bytes(std::uint8_t* data, std::size_t len) noexcept {
  // The placeholder is static storage, so passing it to free would be undefined.
  if (data == nullptr || len == 0 || data == &g_empty_buffer) return;
  std::free(data);
}

}  // namespace kivo_sdk_c
