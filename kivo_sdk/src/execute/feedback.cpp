/*
 * Stores execution feedback as named values of mixed type and reads them back by type. The with_
 * methods build a record in a chain, each passing the record on by move, and the get_ methods look
 * a key up and convert its value.
 */
#include "kivo_sdk/execute/feedback.hpp"

#include <utility>

namespace kivo_sdk::execute::feedback {
namespace {

ExecuteFeedback with(ExecuteFeedback&& fb, std::string key, params::ParamValue value) {
  // Setting a key again replaces its earlier value, whatever type that had.
  fb.fields.insert_or_assign(std::move(key), std::move(value));
  return std::move(fb);
}

}  // namespace

// Callable only on a temporary or moved record, whose contents move into the result; keep the
// returned record and not the source.
ExecuteFeedback ExecuteFeedback::with_str(std::string key, std::string value) && {
  return with(std::move(*this), std::move(key), params::ParamValue::from_string(std::move(value)));
}
ExecuteFeedback ExecuteFeedback::with_bool(std::string key, bool value) && {
  return with(std::move(*this), std::move(key), params::ParamValue::from_bool(value));
}
ExecuteFeedback ExecuteFeedback::with_f64(std::string key, double value) && {
  return with(std::move(*this), std::move(key), params::ParamValue::from_f64(value));
}
ExecuteFeedback ExecuteFeedback::with_f32(std::string key, float value) && {
  return with(std::move(*this), std::move(key), params::ParamValue::from_f32(value));
}
ExecuteFeedback ExecuteFeedback::with_u32(std::string key, std::uint32_t value) && {
  return with(std::move(*this), std::move(key), params::ParamValue::from_u32(value));
}

const params::ParamValue* ExecuteFeedback::find(std::string_view key) const {
  const auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string> ExecuteFeedback::get_string(std::string_view key) const {
  const auto* v = find(key);
  // A missing key and a value whose conversion yields nothing look the same to the caller; use
  // find to tell them apart.
  return v ? v->to_string() : std::nullopt;
}
std::optional<bool> ExecuteFeedback::get_bool(std::string_view key) const {
  const auto* v = find(key);
  return v ? v->to_bool() : std::nullopt;
}
std::optional<float> ExecuteFeedback::get_f32(std::string_view key) const {
  const auto* v = find(key);
  return v ? v->to_f32() : std::nullopt;
}
std::optional<std::uint32_t> ExecuteFeedback::get_u32(std::string_view key) const {
  const auto* v = find(key);
  return v ? v->to_u32() : std::nullopt;
}

}  // namespace kivo_sdk::execute::feedback
