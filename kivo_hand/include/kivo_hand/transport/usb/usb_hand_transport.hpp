// UsbHandTransport: the hand's transport over USB bulk transfers (interface
// 1, OUT endpoint 0x01, IN endpoint 0x81, 512 bytes per IN transfer), and the
// listings that find hands and tactile gloves.
//
// One IN transfer stays submitted across read time-outs, so a frame that
// arrives between two reads is neither missed nor waits for a resubmission.
// A failed transfer is classified after a presence probe: a device that is
// no longer listed was unplugged (Disconnected).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/transport/hand_transport.hpp"
#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_hand {

inline constexpr int kHandUsbInterface = 1;
inline constexpr std::uint8_t kHandEndpointOut = 0x01;
inline constexpr std::uint8_t kHandEndpointIn = 0x81;
inline constexpr std::uint16_t kTactileProductId = 0x5700;

kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list_usb_devices(UsbBackend& usb);
// Devices with these ids and, when `serial` is given, exactly that serial
// number (a device without one never matches).
kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> find_usb_devices(UsbBackend& usb, std::uint16_t vid,
                                                                                std::uint16_t pid,
                                                                                std::optional<std::string_view> serial);
kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list_usb_serials(UsbBackend& usb, std::uint16_t vid,
                                                                                std::uint16_t pid);
// Every attached first-generation hand.
kivo::Result<std::vector<UsbDeviceRecord>, HandError> list_hand_serials(UsbBackend& usb);

class UsbHandTransport final : public HandTransport {
 public:
  static constexpr int kProbeAttempts = 10;
  static constexpr std::chrono::milliseconds kProbeInterval{30};

  static kivo::Result<std::shared_ptr<UsbHandTransport>, HandTransportError> open(
      std::shared_ptr<UsbBackend> usb, std::uint16_t vid, std::uint16_t pid, std::optional<std::string_view> serial);
  ~UsbHandTransport() override;

  kivo::Result<kivo::Unit, HandTransportError> write(std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds timeout) override;
  kivo::Result<std::size_t, HandTransportError> read(std::span<std::uint8_t> buffer,
                                                     std::chrono::milliseconds timeout) override;

  const std::string& serial() const noexcept { return serial_; }

  // What a failed transfer means, after the presence probe.
  HandTransportError classify_failure(UsbFailureKind kind, const std::string& text);

 private:
  UsbHandTransport(std::shared_ptr<UsbBackend> usb, std::unique_ptr<UsbDevice> device, std::string serial,
                   std::uint16_t vid, std::uint16_t pid);
  // True when the device is still listed (or the listing failed).
  bool probe_present();

  std::shared_ptr<UsbBackend> usb_;
  std::unique_ptr<UsbDevice> device_;
  std::string serial_;
  std::uint16_t vid_;
  std::uint16_t pid_;
  std::mutex in_mutex_;
  std::unique_ptr<UsbTransfer> in_flight_;
};

}  // namespace kivo_hand
