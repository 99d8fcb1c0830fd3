// The SDK's own named operations on a device ("calibrate",
// "calibrate_tactile", "calibrate_imu_mount"): which parameters each takes
// and for which device types it exists, the checks a request passes before
// anything runs, and the result of a finished operation. Every other name is
// a device action (a write of true to the resource of that name).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_value.hpp"

namespace kivo_sdk::execute {

// One SDK-side operation. The executors that run the rows are registered
// with the device handle (device/operations.hpp).
struct OperationRow {
  std::string_view name;
  std::span<const std::string_view> allowed;  // in this order in error texts
  std::span<const std::string_view> required;
  // Low bytes of the device type the operation exists for; empty: any.
  std::span<const std::uint8_t> device_types;
};

// The table, in a fixed order.
std::span<const OperationRow> operation_rows();
// The row of `name`; null for a device action.
const OperationRow* operation_row(std::string_view name);

using OperationParams = std::map<std::string, params::ParamValue>;

// The parameter names of a request for `operation`: every required name
// given and every given name allowed; a device action takes none. The values
// are the executors' to check.
kivo::Result<kivo::Unit, SdkError> validate_operation_params(std::string_view operation, const OperationParams& params);

// Whether `operation` runs on a device of type `device_type`; `type_known`
// false when the device gave no hardware information. Device actions run on
// any device.
kivo::Result<kivo::Unit, SdkError> check_operation_supported(std::string_view operation, bool type_known,
                                                             std::uint8_t device_type);

// A finished operation: no data (device actions), or the operation's name and
// its result text (the SDK's operations: a compact JSON summary).
struct ExecuteOutcome {
  std::optional<std::pair<std::string, std::string>> result;

  static ExecuteOutcome no_data() { return {}; }
  static ExecuteOutcome with_data(std::string operation, std::string text) {
    return ExecuteOutcome{std::pair{std::move(operation), std::move(text)}};
  }
  // The result text, or none.
  std::optional<std::string> data() const { return result ? std::optional<std::string>(result->second) : std::nullopt; }
  bool operator==(const ExecuteOutcome&) const = default;
};

}  // namespace kivo_sdk::execute
