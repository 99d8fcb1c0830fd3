// The hub's making: the process hub made as the SDK's runtimes start, a hub
// of its own on the hub runtime, and the hash of its tables' keys.
#include "kivo_sdk/hub/hub.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kivo_sdk/runtimes/sdk_runtime_start.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

namespace kivo_sdk::hub {

namespace {

// The hubs run on the hub's runtime; the SDK's runtimes make the process hub
// before they hand that runtime out.
void make_process_hub() { Hub::global(); }

[[maybe_unused]] const bool sdk_runtime_start_installed = (runtimes::set_sdk_runtime_start(&make_process_hub), true);

}  // namespace

std::size_t Hub::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.first);
  const std::size_t b = std::hash<std::string>{}(k.second);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::shared_ptr<Hub> Hub::create(TableSource tables, RateSource rates) {
  return std::make_shared<Hub>(std::move(tables), std::move(rates), runtimes::hub_runtime().handle());
}

}  // namespace kivo_sdk::hub
