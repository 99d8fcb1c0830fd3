// The comm-diag poll: a background task of a device that offers
// "comm_diag/hand". Once a second it reads the hand's communication
// diagnostics (not while an upgrade or a tactile calibration holds its lock)
// and publishes a snapshot with the link counters and the SDK's stream
// statistics of the device. Log target "kivo_sdk::device".
#pragma once

#include <memory>
#include <string>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/comm_diag_state.hpp"

namespace kivo_sdk::device {

inline constexpr std::string_view kCommDiagPath = "comm_diag/hand";

// Runs until `cancel` is raised; the locks are only tried, never held.
kivo::rt::Task<void> comm_diag_poll_task(std::string label, std::string sn, kivo::rt::CancellationToken cancel,
                                         kivo_client::DeviceLock upgrade_lock, kivo_client::DeviceLock calibration_lock,
                                         std::shared_ptr<kivo_client::ClientDevice> device,
                                         std::shared_ptr<devices::kivo_hand_2::state::CommDiagState> state);

// The device-creation step: starts the poll when the device offers a
// gettable "comm_diag/hand", keeping a poll that still runs for this client
// device and shutting down the one it replaces.
void start_comm_diag_poll(const std::shared_ptr<kivo_client::ClientDevice>& client);

}  // namespace kivo_sdk::device
