// The executors of the SDK's own operations (execute/operation_table.hpp):
// each operation's module registers its executor once, and
// KivoDevice::execute_with_params runs it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/operation_table.hpp"
#include "kivo_sdk/types/resource_summary.hpp"

namespace kivo_sdk::device {

using OperationResult = kivo::Result<execute::ExecuteOutcome, SdkError>;
using OperationTask = kivo::rt::Task<OperationResult>;
// Takes the context by value; the task it returns may be dropped at any
// time, and ends with the outcome or the operation's error.
using OperationExecutor = std::function<OperationTask(ExecuteContext)>;

// One SDK-side operation: its table row and its executor.
struct OperationSpec {
  const execute::OperationRow* row = nullptr;
  OperationExecutor executor;  // empty until its module registered it
};

// The operation's row with its executor; none for a device action.
std::optional<OperationSpec> operation_spec(std::string_view name);

// Sets the executor of the table's operation `name` and returns the one it
// replaces (empty when none). A name without a row is refused.
kivo::Result<OperationExecutor, SdkError> register_operation_executor(std::string_view name,
                                                                      OperationExecutor executor);

// The resource a device action `name` writes: the first entry whose path,
// without one leading '/', is `name`; null when none.
const ResourceSummary* find_action_resource(std::span<const ResourceSummary> resources, std::string_view name);

}  // namespace kivo_sdk::device
