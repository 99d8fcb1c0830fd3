#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_hand {

// The seam's key functions: each interface's vtable is emitted here alone,
// whichever backend (libusb's or a test's fake) implements it.
UsbTransfer::~UsbTransfer() = default;
UsbDevice::~UsbDevice() = default;
UsbBackend::~UsbBackend() = default;

}  // namespace kivo_hand
