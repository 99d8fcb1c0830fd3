// What other hosts can make this process hold through its links.
#pragma once

#include <chrono>
#include <cstddef>

namespace kivo::zenoh::detail {

// Accepted links of this process, summed over its transports.
inline constexpr std::size_t kMaxHandshakeLinks = 32;  // not past the other side's Init yet
inline constexpr std::size_t kMaxEstablishedLinks = 128;
// The largest message a link takes before the other side's Init.
inline constexpr std::size_t kMaxHandshakeFrame = std::size_t{16} << 10;
// The pause after a failed accept (out of descriptors, for one).
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace kivo::zenoh::detail
