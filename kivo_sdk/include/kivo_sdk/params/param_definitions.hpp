// The SDK-owned parameters that a glove's parameter store accepts (declared in
// param_definitions.def). Other device classes have no definitions and accept
// every key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kivo_client/device_class.hpp"
#include "kivo_core/schemas/types.hpp"

namespace kivo_sdk::params {

inline constexpr std::uint8_t kGloveDeviceClass = kivo_client::device_class::kGlove;

struct ParamDefinition {
  std::string_view key;
  std::string_view help;
  kivo_core::SchemaId value_type;  // 0x15 list of f64, 0x0C text, 0x0A f64
};

// The definitions of a device class, in their fixed order; empty for every
// class but the glove.
std::span<const ParamDefinition> param_definitions(std::uint8_t device_class);

// The definition with exactly this key, or null.
const ParamDefinition* param_definition(std::uint8_t device_class, std::string_view key);

}  // namespace kivo_sdk::params
