/*
 * Joins the table of known operations with executors registered at run time. A lookup starts from
 * the row in execute and adds the executor stored under the same name. Registration refuses a name
 * without a row, and both sides share one map behind a mutex.
 */
#include "kivo_sdk/device/operations.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>

namespace kivo_sdk::device {
namespace {

struct Executors {
  std::mutex m;
  std::map<std::string, OperationExecutor, std::less<>> by_name;
};

Executors& executors() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* e = new Executors();
  return *e;
}

}  // namespace

std::optional<OperationSpec> operation_spec(std::string_view name) {
  const auto* row = execute::operation_row(name);
  if (!row) return std::nullopt;
  OperationSpec spec{row, {}};
  auto& e = executors();
  std::lock_guard lk(e.m);
  // A row without a registered executor is still returned, with its executor left
  // default-constructed.
  if (const auto it = e.by_name.find(name); it != e.by_name.end()) spec.executor = it->second;
  return spec;
}

kivo::Result<OperationExecutor, SdkError> register_operation_executor(std::string_view name,
                                                                      OperationExecutor executor) {
  if (!execute::operation_row(name)) {
    return kivo::err(SdkError::Internal{fmt::format("'{}' is no SDK operation", name)});
  }
  auto& e = executors();
  std::lock_guard lk(e.m);
  auto& slot = e.by_name[std::string(name)];
  // The replaced executor goes back to the caller, who can register it again to undo the change.
  OperationExecutor previous = std::move(slot);
  slot = std::move(executor);
  return previous;
}

const ResourceSummary* find_action_resource(std::span<const ResourceSummary> resources, std::string_view name) {
  for (const auto& r : resources) {
    // One leading slash is dropped, so the path "/reboot" matches the name "reboot".
    const std::string_view path = r.path.starts_with('/') ? std::string_view(r.path).substr(1) : r.path;
    if (path == name) return &r;
  }
  return nullptr;
}

}  // namespace kivo_sdk::device
