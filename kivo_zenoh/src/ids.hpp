// The ids of what the router knows: declared entities, sessions, links and
// processes.
#pragma once

#include <array>
#include <cstdint>

namespace kivo::zenoh::detail {

using EntityId = std::uint64_t;
using SessionId = std::uint64_t;
using LinkId = std::uint64_t;
using ProcessId = std::array<std::uint8_t, 16>;

}  // namespace kivo::zenoh::detail
