// An SDK manager of a test's own, over a client manager the test holds, and
// the emulator's device connected to it on loopback (no periodic time sync,
// nothing shared over Zenoh): for the tests and benchmarks that drive the C
// layer through a manager of their own rather than the process's.
#pragma once

#include <memory>
#include <string>

#include "kivo_client/manager/client_manager.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk_c::testing {

// Not started: the caller starts it when its devices connect through it.
inline kivo_sdk::manager::SdkManager::Ptr own_manager(kivo_client::ClientManager& client) {
  kivo_sdk::manager::ManagerServices s;
  s.client = std::make_shared<kivo_sdk::manager::ClientManagerAccess>(client);
  s.hub = kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  return kivo_sdk::manager::SdkManager::create(std::move(s));
}

inline auto connect_on_loopback(kivo_sdk::manager::SdkManager& manager, const kivo_devsim::Device& sim,
                                const std::string& alias) {
  kivo_sdk::manager::ConnectOptions c;
  c.auto_time_sync_interval.reset();
  c.share_over_zenoh = false;
  return manager.connect(kivo_sdk::manager::ConnectTarget::address(sim.udp_endpoint()), alias, c);
}

}  // namespace kivo_sdk_c::testing
