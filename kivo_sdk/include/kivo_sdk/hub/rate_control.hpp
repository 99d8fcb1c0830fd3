// Which topics of a device class accept a stream rate, and the device stream
// whose rate they change. The rows are the device kinds' own
// (devices::rate_entry_points); the hub only looks them up.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kivo_sdk::hub {

struct RateEntryPoint {
  std::string_view topic;
  std::string_view root;  // the device stream the rate applies to
};
using RateEntryPoints = std::span<const RateEntryPoint>;

// The root stream of `topic` among a class's entry points; none when the
// topic is not one (a root stream is an entry point only with its own row).
std::optional<std::string_view> rate_root_stream(RateEntryPoints points, std::string_view topic);

}  // namespace kivo_sdk::hub
