// UsbBackend: the narrow seam between the hand's USB transport and the
// user-space USB library: list devices, open one (detaching a kernel driver
// and claiming the interface), submit bulk transfers, wait for them with a
// deadline, cancel them, and tell how a transfer failed. The libusb adapter
// (libusb_backend()) stays thin; tests put a fake behind the same seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/driver_errors.hpp"

namespace kivo_hand {

// One USB device as the library lists it.
struct UsbDeviceRecord {
  std::string serial;  // empty when the device reports none
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  bool operator==(const UsbDeviceRecord&) const = default;
};

enum class UsbFailureKind : std::uint8_t { Cancelled, Stall, Disconnected, Fault, Other };

// A submitted bulk transfer.
class UsbTransfer {
 public:
  virtual ~UsbTransfer();
  // Waits until the transfer completed or `deadline` passed; true when it
  // completed (successfully or not).
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline) = 0;
  // Cancels a transfer still in flight and waits for the cancellation.
  virtual void cancel() = 0;
  // After completion: whether it failed, how, and the library's text for it.
  virtual bool failed() const = 0;
  virtual UsbFailureKind failure_kind() const = 0;
  virtual std::string failure_text() const = 0;
  // After completion: the bytes received (IN transfers).
  virtual std::span<const std::uint8_t> received() const = 0;
};

// An opened device with its interface claimed.
class UsbDevice {
 public:
  virtual ~UsbDevice();
  virtual std::unique_ptr<UsbTransfer> submit_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes) = 0;
  virtual std::unique_ptr<UsbTransfer> submit_in(std::uint8_t endpoint, std::size_t length) = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend();
  // Every device on the system; empty when there is no USB device directory,
  // Io with the system's text on another failure.
  virtual kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list() = 0;
  // Opens `device` and claims `interface`, detaching a kernel driver bound to
  // it: Busy when either step meets EBUSY, Io with the text otherwise.
  virtual kivo::Result<std::unique_ptr<UsbDevice>, HandTransportError> open(const UsbDeviceRecord& device,
                                                                            int interface) = 0;
};

// The system's USB library (libusb-1.0 over usbfs).
std::shared_ptr<UsbBackend> libusb_backend();

}  // namespace kivo_hand
