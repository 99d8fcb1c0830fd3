// ExecuteFeedback: one progress report of a running device operation
// ("calibrate", "calibrate_tactile", "calibrate_imu_mount"): the operation's
// name and named values. A report is built by value, one field at a time:
//
//   auto fb = ExecuteFeedback(operations::kCalibrateTactile)
//                 .with_str(keys::kState, states::kCollect)
//                 .with_f32(keys::kCollectTarget, 5.0f);
//
// Readers look fields up by key; the map has no order and a key may be
// missing. The keys and states the SDK's operations use are in
// feedback_vocabulary.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kivo_sdk/params/param_value.hpp"

namespace kivo_sdk::execute::feedback {

struct ExecuteFeedback {
  std::string name;
  std::unordered_map<std::string, params::ParamValue> fields;

  ExecuteFeedback() = default;
  explicit ExecuteFeedback(std::string operation_name) : name(std::move(operation_name)) {}

  // The report with the field added (a field of the same key is replaced).
  ExecuteFeedback with_str(std::string key, std::string value) &&;
  ExecuteFeedback with_bool(std::string key, bool value) &&;
  ExecuteFeedback with_f64(std::string key, double value) &&;
  ExecuteFeedback with_f32(std::string key, float value) &&;
  ExecuteFeedback with_u32(std::string key, std::uint32_t value) &&;

  // The field's value; none when the key is missing or holds another type.
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<float> get_f32(std::string_view key) const;
  std::optional<std::uint32_t> get_u32(std::string_view key) const;

  bool operator==(const ExecuteFeedback&) const = default;

 private:
  const params::ParamValue* find(std::string_view key) const;
};

}  // namespace kivo_sdk::execute::feedback
