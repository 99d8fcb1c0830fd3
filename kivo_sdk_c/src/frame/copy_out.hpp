// How texts and bytes go back to the host.
//
// - dev_property_accessor: truncating copy into a caller buffer; returns the
//   copied length (a zero length asks for the full length).
// - copy_c_string_out: whole copy or KIVO_ERR_BUFFER_TOO_SMALL, reporting the
//   size needed including the NUL.
// - copy_text_field: a fixed char[N] field of a record, cut at a character
//   boundary and zero-filled.
// - copy_str_whole_or_empty: a fixed field that holds the whole text or
//   nothing (the caller zeroed the record).
// - host_bytes: a byte buffer the host frees with kivo_buffer_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace kivo_sdk_c {

std::int32_t dev_property_accessor(std::string_view src, char* buf, std::size_t len) noexcept;

// `fn` names the function in the "buffer too small" message.
std::int32_t copy_c_string_out(std::string_view fn, std::string_view src, char* buf, std::size_t buf_len,
                               std::size_t* out_needed) noexcept;

void copy_text_field(char* dst, std::size_t cap, std::string_view src) noexcept;

void copy_str_whole_or_empty(char* dst, std::size_t cap, std::string_view src) noexcept;

template <std::size_t N>
void copy_text_field(char (&dst)[N], std::string_view src) noexcept {
  copy_text_field(dst, N, src);
}
template <std::size_t N>
void copy_str_whole_or_empty(char (&dst)[N], std::string_view src) noexcept {
  copy_str_whole_or_empty(dst, N, src);
}

// A copy of `bytes` in memory from malloc, with its length. An empty input
// gives a static non-NULL placeholder with length 0, which kivo_buffer_free
// leaves alone. Throws std::bad_alloc when memory runs out.
std::pair<std::uint8_t*, std::size_t> host_bytes(std::span<const std::uint8_t> bytes);

// Releases what host_bytes gave; NULL or a zero length does nothing.
void free_host_bytes(std::uint8_t* data, std::size_t len) noexcept;

}  // namespace kivo_sdk_c
