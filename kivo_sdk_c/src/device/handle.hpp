// The device handle: what the host holds of a connected SDK device.
//
// When this process takes a shared device over after its owner went away,
// the SDK connects it again under the same name, and the handle follows: it
// reaches the device through the latest connection (see
// KivoDevice::latest). Every use of a device handle goes through
// handle_object or device_of below, never through `object` itself.
#pragma once

#include <memory>

#include "frame/handle.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk_c.h"

struct KivoDevice : kivo_sdk_c::HandleCell<kivo_sdk::device::KivoDevice> {
  // Found by argument-dependent lookup, and preferred to the generic
  // template for every unqualified handle_object(dev).
  friend kivo_sdk::device::KivoDevice& handle_object(const KivoDevice* h) noexcept {
    if (!h->object) return *h->object;  // as the generic form: a test's empty cell, never reached
    return const_cast<kivo_sdk::device::KivoDevice&>(h->object->latest());
  }
  friend kivo_sdk::device::KivoDevice& handle_object(KivoDevice* h) noexcept {
    return handle_object(static_cast<const KivoDevice*>(h));
  }
};

namespace kivo_sdk_c {

// A shared reference to the device the handle reaches now, for work that may
// outlive the call (null for a handle that holds no device).
inline std::shared_ptr<kivo_sdk::device::KivoDevice> device_of(const KivoDevice* h) {
  return h->object ? h->object->latest_shared() : nullptr;
}

}  // namespace kivo_sdk_c
