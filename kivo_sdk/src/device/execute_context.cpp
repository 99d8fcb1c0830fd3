// The request of a named operation: its parameters as the executor reads
// them.
#include "kivo_sdk/device/execute_context.hpp"

#include <string>

namespace kivo_sdk::device {

std::optional<double> ExecuteContext::numeric_param(std::string_view name) const {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  const params::ParamValue& v = it->second;
  if (auto x = v.to_f64()) return *x;
  if (auto x = v.to_f32()) return static_cast<double>(*x);
  if (auto x = v.to_i64()) return static_cast<double>(*x);
  if (auto x = v.to_u32()) return static_cast<double>(*x);
  if (auto x = v.to_i32()) return static_cast<double>(*x);
  return std::nullopt;
}

}  // namespace kivo_sdk::device
