// The rules every parameter and topic path follows: parameter paths are
// dotted (sensor.gain), topic paths slashed (sensor/tactile_matrix); neither
// may be empty or start with '/'.
#pragma once

#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::paths {

kivo::Result<kivo::Unit, SdkError> validate_param_path(std::string_view path);
kivo::Result<kivo::Unit, SdkError> validate_topic_path(std::string_view path);

}  // namespace kivo_sdk::paths
