// Arrays and strings handed to the host inside records: allocated here with
// malloc and released only by the family's free function.
//
// An empty array is a static sentinel, never NULL, so that a host can tell
// "no entries" from "not written"; it must not be read, and freeing it does
// nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo_sdk_c {

// `count` zeroed elements of `size` bytes, or the sentinel for 0. Throws
// std::bad_alloc when memory runs out.
void* host_array_bytes(std::size_t count, std::size_t size);

// Frees what host_array_bytes gave; NULL and the sentinel do nothing.
void free_host_array(void* array) noexcept;

template <class T>
T* host_array(std::size_t count) {
  return static_cast<T*>(host_array_bytes(count, sizeof(T)));
}

// A NUL-terminated copy of `text`, or NULL when the text holds a NUL byte.
// Throws std::bad_alloc when memory runs out. Freed with std::free.
char* host_c_string(std::string_view text);

}  // namespace kivo_sdk_c
