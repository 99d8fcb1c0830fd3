// Which topics of a device class accept a stream rate, and the device stream
// whose rate they change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_sdk::hub {

// The root stream of a rate-control entry point of the class; none when the
// topic is not one (a root stream is an entry point only with its own row).
std::optional<std::string_view> rate_root_stream(std::uint8_t device_class, std::string_view topic);

}  // namespace kivo_sdk::hub
