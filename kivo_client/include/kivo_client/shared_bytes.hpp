// Immutable bytes shared without copying: received frames, stream messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kivo_client {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace kivo_client
