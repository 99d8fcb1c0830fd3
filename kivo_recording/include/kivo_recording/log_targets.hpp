// The log targets of the recorder, one per module. Users and tests filter on
// these texts, so they are fixed character for character.
#pragma once

#include <string_view>

namespace kivo_recording::log_target {

inline constexpr std::string_view kAlert = "kivo_recording::alert";
inline constexpr std::string_view kEncoder = "kivo_recording::encoder";
inline constexpr std::string_view kHandle = "kivo_recording::handle";
inline constexpr std::string_view kRecorder = "kivo_recording::recorder";
inline constexpr std::string_view kSchemaDispatch = "kivo_recording::schema_dispatch";
inline constexpr std::string_view kSchemaRegistry = "kivo_recording::schema_registry";
inline constexpr std::string_view kSync = "kivo_recording::sync";

}  // namespace kivo_recording::log_target
