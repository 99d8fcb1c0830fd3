// The heap allocations a benchmark program has made so far. A program that
// links the counter has its operator new replaced by one that counts.
#pragma once

#include <cstddef>

namespace kivo_bench {

std::size_t allocations();

}  // namespace kivo_bench
