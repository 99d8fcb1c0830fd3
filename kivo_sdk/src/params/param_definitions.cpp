/*
 * Builds the table of known glove parameters from the .def list and looks entries up by exact key;
 * other device classes get an empty list.
 */
#include "kivo_sdk/params/param_definitions.hpp"

#include <array>

namespace kivo_sdk::params {
namespace {

constexpr kivo_core::SchemaId F64_LIST = 0x15;
constexpr kivo_core::SchemaId TEXT = 0x0C;
constexpr kivo_core::SchemaId F64 = 0x0A;

// The .def lines give key, type, help, while ParamDefinition takes help before type, so the macro
// swaps them.
constexpr ParamDefinition kGloveDefinitions[] = {
#define KIVO_SDK_PARAM(key, type, help) ParamDefinition{key, help, type},
#include "kivo_sdk/params/param_definitions.def"
#undef KIVO_SDK_PARAM
};

}  // namespace

std::span<const ParamDefinition> param_definitions(std::uint8_t device_class) {
  if (device_class != kGloveDeviceClass) return {};
  return kGloveDefinitions;
}

const ParamDefinition* param_definition(std::uint8_t device_class, std::string_view key) {
  // The entries have static storage, so the returned pointer stays valid.
  for (const ParamDefinition& d : param_definitions(device_class))
    if (d.key == key) return &d;
  return nullptr;
}

}  // namespace kivo_sdk::params
