/*
 * Keeps one constant table of the operations that have rules and answers two questions from it:
 * whether the parameters of a call are acceptable, and whether the device may run the operation.
 * Both checks find the row by exact name but read a missing row differently: the parameter check
 * then accepts only an empty set, while the device check lets the operation pass. Parameters are
 * judged by name alone; their values are left to the executor.
 */
#include "kivo_sdk/execute/operation_table.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kivo_sdk/execute/feedback_vocabulary.hpp"

namespace kivo_sdk::execute {
namespace {

constexpr std::uint8_t kGloveType = 1;
constexpr std::array<std::uint8_t, 1> kGloveOnly{kGloveType};

constexpr std::array<std::string_view, 4> kCalibrateParams{"skip_constraints", "hand_profile", "recording_source",
                                                           "include_quality_metrics"};
constexpr std::array<std::string_view, 4> kTactileParams{"seconds_per_pose", "epochs", "install", "sensitivity"};
constexpr std::array<std::string_view, 5> kImuMountParams{"fingers", "palm", "rho", "grav_up_sign", "step_timeout_s"};

// operation_row hands out pointers into this table, which stay valid for the whole process because
// the table has static storage.
constexpr std::array<OperationRow, 3> kRows{{
    {feedback::operations::kCalibrate, kCalibrateParams, {}, kGloveOnly},
    {feedback::operations::kCalibrateTactile, kTactileParams, {}, kGloveOnly},
    {feedback::operations::kCalibrateImuMount, kImuMountParams, {}, kGloveOnly},
}};

// ["a", "b"]
template <class Range>
std::string quoted_list(const Range& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

std::span<const OperationRow> operation_rows() { return kRows; }

// Null means that the operation has no row, which the two checks below treat as a case of its own
// and not as an error.
const OperationRow* operation_row(std::string_view name) {
  const auto it = std::find_if(kRows.begin(), kRows.end(), [&](const OperationRow& r) { return r.name == name; });
  return it == kRows.end() ? nullptr : &*it;
}

kivo::Result<kivo::Unit, SdkError> validate_operation_params(std::string_view operation,
                                                             const OperationParams& params) {
  const OperationRow* row = operation_row(operation);
  if (!row) {
    if (params.empty()) return kivo::Unit{};
    std::vector<std::string_view> names;
    for (const auto& [name, value] : params) names.push_back(name);
    return kivo::err(SdkError::Internal{
        fmt::format("Operation '{}' does not accept parameters, got: {}", operation, quoted_list(names))});
  }
  // Missing names are reported before unknown ones, and each loop stops at its first problem, so a
  // call with several mistakes shows them one at a time.
  for (const auto name : row->required) {
    if (!params.contains(std::string(name))) {
      return kivo::err(
          SdkError::Internal{fmt::format("Missing required parameter '{}' for operation '{}'", name, operation)});
    }
  }
  for (const auto& [name, value] : params) {
    if (std::find(row->allowed.begin(), row->allowed.end(), name) == row->allowed.end()) {
      return kivo::err(SdkError::Internal{fmt::format("Unknown parameter '{}' for operation '{}', allowed: {}", name,
                                                      operation, quoted_list(row->allowed))});
    }
  }
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_operation_supported(std::string_view operation, bool type_known,
                                                             std::uint8_t device_type) {
  const OperationRow* row = operation_row(operation);
  // An unknown device type matters only for operations that are tied to device types, so this test
  // has to come before the type_known test.
  if (!row || row->device_types.empty()) return kivo::Unit{};
  if (!type_known) {
    return kivo::err(SdkError::UnsupportedOperation{
        fmt::format("Cannot determine device type for operation '{}'. Device info unavailable.", operation)});
  }
  const auto& types = row->device_types;
  if (std::find(types.begin(), types.end(), device_type) != types.end()) return kivo::Unit{};
  // The device is shown in hex and the supported list in decimal: type 2 against a row that lists
  // 1 reads "device 0x02" and "[1]".
  std::vector<unsigned> listed(types.begin(), types.end());
  return kivo::err(SdkError::UnsupportedOperation{
      fmt::format("Operation '{}' is not supported by device 0x{:02X}. Supported devices: [{}]", operation, device_type,
                  fmt::join(listed, ", "))});
}

}  // namespace kivo_sdk::execute
