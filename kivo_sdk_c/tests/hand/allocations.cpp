/*
 * Replaces the global new and delete with malloc and free and counts the calls to new per thread,
 * so a test can compare the count before and after an operation.
 */
#include "hand/allocations.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocations = 0;

void* counted(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would look like exhaustion.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace kivo_sdk_c::testing {
std::size_t thread_allocations() noexcept { return allocations; }
}  // namespace kivo_sdk_c::testing

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
