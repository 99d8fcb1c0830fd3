// TactileGlove: an opened tactile glove (USB serial device 0483:5700). Opening
// finds the glove on the USB bus by serial number, resolves its tty node,
// opens it at 115200 baud and starts its TactileLink. The glove answers three
// queries (device information, handedness, diagnostics; 2 s each) and, while
// the stream is started, its newest four data frames wait in the frame queue.
// After tactile_close every query fails with SessionClosed; releasing an
// open glove closes it the same way.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/glove/tactile_frame_queue.hpp"
#include "kivo_hand/device/glove/tactile_link.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/transport/hand_transport.hpp"
#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_hand {

struct TactileGloveDeviceInfo {
  std::string serial;
  std::array<std::uint8_t, 4> hw_revision{};
  std::array<std::uint8_t, 4> fw_version{};
  bool operator==(const TactileGloveDeviceInfo&) const = default;
};

struct TactileGloveDiagnostics {
  std::uint32_t uptime_ms = 0;
  std::uint64_t frame_count = 0;
  std::uint32_t crc_err_count = 0;
  std::uint32_t dropout_count = 0;
  std::uint32_t usb_reset_count = 0;
  bool operator==(const TactileGloveDiagnostics&) const = default;
};

// A glove on the bus and its tty node when one resolves.
struct TactileGloveRecord {
  UsbDeviceRecord usb;
  std::optional<std::string> tty_path;
  bool operator==(const TactileGloveRecord&) const = default;
};

// Where opening and scanning look: the USB listing and the root under which
// sys/class/tty lies.
struct TactileBus {
  std::shared_ptr<UsbBackend> usb;
  std::filesystem::path sysfs_root = "/";
};

class TactileGlove {
 public:
  static constexpr std::chrono::milliseconds kQueryTimeout{2000};
  static constexpr std::size_t kDeviceInfoSize = 32;
  static constexpr std::size_t kDiagnosticsSize = 18;

  // The glove with serial number `sn`, or the only one on the bus.
  static kivo::Result<TactileGlove, HandError> open(std::optional<std::string_view> sn);
  static kivo::Result<TactileGlove, HandError> open(const TactileBus& bus, std::optional<std::string_view> sn);
  // A glove over an opened transport.
  static kivo::Result<TactileGlove, HandError> open_on(std::shared_ptr<HandTransport> transport,
                                                       const TactileLink::ThreadStarter& start_thread = {});

  TactileGlove(TactileGlove&&) noexcept;
  TactileGlove& operator=(TactileGlove&&) = delete;
  TactileGlove(const TactileGlove&) = delete;
  TactileGlove& operator=(const TactileGlove&) = delete;
  ~TactileGlove();

  kivo::Result<TactileGloveDeviceInfo, HandError> get_device_info();
  kivo::Result<std::uint8_t, HandError> get_handedness();
  kivo::Result<TactileGloveDiagnostics, HandError> get_diagnostics();

  // Queues data frames from now on; does nothing when already started.
  kivo::Result<kivo::Unit, HandError> tactile_start_stream();
  // Stops queueing; does nothing when not started.
  void tactile_stop_stream();
  // Stops the stream, closes the link and joins its receive thread.
  void tactile_close();

  // The oldest queued data frame, or none; never waits.
  std::optional<TactileDataFrame> try_recv_frame() { return queue_->try_pop(); }

  // Shared with the hand's back-end.
  const std::shared_ptr<TactileFrameQueue>& frame_queue() const noexcept { return queue_; }
  std::shared_ptr<const std::atomic<bool>> connection_lost() const noexcept { return connection_lost_; }
  // Data frames dropped for a bad CRC (0 once closed).
  std::uint32_t crc_failures() const;

 private:
  TactileGlove(std::shared_ptr<TactileFrameQueue> queue, std::shared_ptr<std::atomic<bool>> lost,
               std::shared_ptr<TactileLink> link);
  // The link while open; SessionClosed after close.
  kivo::Result<std::shared_ptr<TactileLink>, HandError> attached_glove() const;
  kivo::Result<std::vector<std::uint8_t>, HandError> query(std::uint16_t command, std::string_view name,
                                                           std::size_t size);

  std::shared_ptr<TactileFrameQueue> queue_;
  std::shared_ptr<std::atomic<bool>> connection_lost_;
  mutable std::mutex mutex_;
  std::shared_ptr<TactileLink> link_;
  bool stream_started_ = false;
};

// The gloves on the bus, each with its tty node when one resolves; a failed
// node scan is logged and leaves every node unresolved.
kivo::Result<std::vector<TactileGloveRecord>, HandError> scan_tactile_gloves(const TactileBus& bus);

}  // namespace kivo_hand
