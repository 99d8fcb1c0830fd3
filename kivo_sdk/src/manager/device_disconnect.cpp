// The device handle's disconnect: it goes through the process's SDK manager,
// so it is defined with the manager.
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk::device {

kivo::Result<kivo::Unit, SdkError> KivoDevice::disconnect(bool only_this_client) const {
  log_state_->reset();
  KIVO_DEBUG(kLogTarget, "[{}] Reset log subscription state for reconnection", name());
  KIVO_TRY(manager::sdk_manager_global()->disconnect(name(), kivo_client::DisconnectReason::UserInitiated,
                                                     only_this_client ? client_ : nullptr));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::device
