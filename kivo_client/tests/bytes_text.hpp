// Bytes read as characters, for test assertions on text payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo_client::testing {

inline std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace kivo_client::testing
