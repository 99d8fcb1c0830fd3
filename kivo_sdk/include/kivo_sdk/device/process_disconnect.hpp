// How a device handle reaches the process's manager to disconnect itself.
// The manager sits above the handle, so it installs the operation: its unit
// does so as the program starts, and every handle's disconnect then goes to
// the process's manager, whoever made the handle.
#pragma once

#include <memory>
#include <string>

#include "kivo_client/link_end.hpp"
#include "kivo_client/manager/client_device.hpp"
#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::device {

// Disconnects the device named alias with reason; with only set, only while
// that client is still the one connected under alias. True when a device
// was disconnected.
using ProcessDisconnect = kivo::Result<bool, SdkError> (*)(const std::string& alias,
                                                           kivo_client::DisconnectReason reason,
                                                           const std::shared_ptr<kivo_client::ClientDevice>& only);

// Installs the operation (a later call replaces it). Without one, a handle's
// disconnect fails with DeviceNotFound: no manager holds the device.
void set_process_disconnect(ProcessDisconnect disconnect) noexcept;

}  // namespace kivo_sdk::device
