// Named operations of a device handle: the SDK's own operations through their
// executors, every other name as a device action.
#include <fmt/format.h>

#include <array>
#include <vector>

#include "device/client_error.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/device/operations.hpp"

namespace kivo_sdk::device {
namespace {

using execute::ExecuteOutcome;

// Postcard's true: what a device action writes.
constexpr std::array<std::uint8_t, 1> kActionPayload{0x01};

kivo::rt::JoinHandle<kivo::Result<kivo::Unit, SdkError>> write_action(KivoDevice::ClientRef client, std::string name) {
  return kivo::rt::spawn_blocking([client = std::move(client), name = std::move(name)]() {
    return client->action(name, kActionPayload).map_err([&](auto e) { return from_client(std::move(e), name); });
  });
}

}  // namespace

kivo::rt::Task<kivo::Result<ExecuteOutcome, SdkError>> KivoDevice::execute_with_params(ExecuteContext request) const {
  // The handle stays alive while the task runs (before its first poll the
  // request's device holds it).
  const auto self = shared_from_this();
  if (auto checked = execute::validate_operation_params(request.operation, request.params); !checked) {
    co_return kivo::err(std::move(checked).error());
  }
  const auto info = client_->device_info();
  const auto type = info ? static_cast<std::uint8_t>(info->model & 0xFF) : std::uint8_t{0};
  if (auto supported = execute::check_operation_supported(request.operation, info.has_value(), type); !supported) {
    co_return kivo::err(std::move(supported).error());
  }
  if (auto spec = operation_spec(request.operation)) {
    if (!spec->executor) {
      co_return kivo::err(
          SdkError::Internal{fmt::format("Operation '{}' is not available in this build", request.operation)});
    }
    auto run = spec->executor(std::move(request));
    co_return co_await std::move(run);
  }

  // A device action: the resource of that name, with or without a leading
  // '/', written with true.
  const std::string name = request.operation;
  const std::vector<ResourceSummary> resources = list_resources(true, true);
  const ResourceSummary* found = find_action_resource(resources, name);
  if (!found) co_return kivo::err(SdkError::PathNotFound{name});
  if (!found->can_exec) co_return kivo::err(SdkError::AccessDenied{name, "ACTION"});
  // The write blocks until the device answers: off the runtime's threads.
  auto job = write_action(client_, name);
  auto write = co_await std::move(job);
  if (!write) co_return kivo::err(SdkError::Internal{fmt::format("device action '{}' was cancelled", name)});
  if (!*write) co_return kivo::err(std::move(*write).error());
  co_return ExecuteOutcome::no_data();
}

}  // namespace kivo_sdk::device
