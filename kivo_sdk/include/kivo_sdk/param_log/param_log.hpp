// Which parameter values may appear in the device handle's GET and SET log
// lines, and how: a fixed list of keys whose values are shown, a short list
// of large values shown by length only, nothing for every other key. Values
// are shown as compact JSON, cut at 512 characters.
//
// The rendering runs only when the logger admits info records of
// `kivo_sdk::log::param_log`, so "info,kivo_sdk::log::param_log=off" keeps the
// lines but drops their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/codec/json.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::param_log {

enum class ParamLogClass : std::uint8_t { Value = 0, LengthOnly = 1, Hidden = 2 };

inline constexpr std::string_view kTarget = log_target::kParamLogTarget;
inline constexpr std::size_t kMaxShownChars = 512;

// A key with "." read as "/" matches a list entry when it equals the entry or
// ends with "/" and the entry.
ParamLogClass classify_key(std::string_view key);

// The text shown for a value's JSON text: "({n} chars)" for LengthOnly; for
// Value the text itself, or its first 512 characters, "…" and "({n} chars)"
// when longer. Characters are Unicode scalar values.
std::string render_json(ParamLogClass cls, std::string_view json);

template <class T>
std::string render_value(ParamLogClass cls, const T& value) {
  return render_json(cls, kivo_core::codec::encode_json(value, 128));
}

// The text to show for `value` of parameter `key`, or nothing.
template <class T>
std::optional<std::string> format_value(std::string_view key, const T& value) {
  if (!kivo::log::enabled(kivo::log::Level::Info, kTarget)) return std::nullopt;
  const ParamLogClass cls = classify_key(key);
  if (cls == ParamLogClass::Hidden) return std::nullopt;
  return render_value(cls, value);
}

}  // namespace kivo_sdk::param_log
