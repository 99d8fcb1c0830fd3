// The device handle's disconnect, through the operation the process's
// manager installs.
#include "kivo_sdk/device/process_disconnect.hpp"

#include <atomic>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"

namespace kivo_sdk::device {

namespace {

// Constant-initialised, so an install made while the program starts is
// never overwritten by this slot's own initialisation.
std::atomic<ProcessDisconnect> process_disconnect{nullptr};

}  // namespace

void set_process_disconnect(ProcessDisconnect disconnect) noexcept {
  process_disconnect.store(disconnect, std::memory_order_release);
}

kivo::Result<kivo::Unit, SdkError> KivoDevice::disconnect(bool only_this_client) const {
  log_state_->reset();
  KIVO_DEBUG(kLogTarget, "[{}] Reset log subscription state for reconnection", name());
  const auto disconnect = process_disconnect.load(std::memory_order_acquire);
  if (!disconnect) return kivo::err(SdkError::DeviceNotFound{});
  KIVO_TRY(disconnect(name(), kivo_client::DisconnectReason::UserInitiated, only_this_client ? client_ : nullptr));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::device
