// How many times the schema registry was built in this process (for tests:
// it is built once).
#pragma once

#include <cstddef>

namespace kivo_recording::detail {

std::size_t schema_registry_builds() noexcept;

}  // namespace kivo_recording::detail
