// Heap allocations made by the calling thread (this test program replaces
// the global operator new to count them).
#pragma once

#include <cstddef>

namespace kivo_sdk_c::testing {

std::size_t thread_allocations() noexcept;

}  // namespace kivo_sdk_c::testing
