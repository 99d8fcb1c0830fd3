/*
 * Allocates and frees what records hand to the host, with one shared static block standing for
 * every empty array.
 */
#include "records/host_arrays.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kivo_sdk_c {

namespace {
// What every empty array points at; never written, never freed.
alignas(std::max_align_t) unsigned char g_empty_array[sizeof(std::max_align_t)] = {};
}  // namespace

void* host_array_bytes(std::size_t count, std::size_t size) {
  if (count == 0) return g_empty_array;
  // Guards the product count * size: with a 64-bit size_t and size 16, counts above 2^60 - 1
  // throw. The size test avoids dividing by zero.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) throw std::bad_alloc();
  void* p = std::calloc(count, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_host_array(void* array) noexcept {
  if (array == nullptr || array == static_cast<void*>(g_empty_array)) return;
  std::free(array);
}

char* host_c_string(std::string_view text) {
  // A C string would end at an inner NUL and lose the rest, so such text is refused before
  // allocating.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace kivo_sdk_c
