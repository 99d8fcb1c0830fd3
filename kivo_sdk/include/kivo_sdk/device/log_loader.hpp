// The device-log loader: a background task of a device that offers the topic
// "log". It saves every log frame raw to the day's file (through the
// device-log writer thread, without waiting), fetches the firmware's ELF file
// once per run for the decoding table, decodes the records, writes each as an
// INFO line of target "device_log" and publishes it to the device's log hub.
// Its own lines use the target "kivo_sdk::device".
//
// A "log" payload: timestamp_ms (u64 little-endian), n (u16 little-endian),
// then n bytes of record; shorter payloads are malformed, bytes after the
// record are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/device_log_state.hpp"
#include "kivo_sdk/firmware/elf_manager.hpp"
#include "kivo_sdk/log/device_log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::device {

inline constexpr std::string_view kDeviceLogTarget = log_target::kDeviceLogTarget;
inline constexpr std::string_view kLogTopic = "log";

struct ParsedLogFrame {
  std::uint64_t timestamp_ms = 0;
  std::span<const std::uint8_t> record;
};

// Nothing for a malformed payload.
std::optional<ParsedLogFrame> parse_device_log_frame(std::span<const std::uint8_t> payload);

// The first four bytes of the serial number when it has that many and a
// character boundary follows them, else "UNKN".
std::string product_code_of(std::string_view serial_number);

// Counts dropped frames; true when the new count deserves a warning (1, 2,
// 4, 8, ...).
class DropCounter {
 public:
  bool record_drop() noexcept {
    ++count_;
    return (count_ & (count_ - 1)) == 0;
  }
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t count_ = 0;
};

struct LogLoaderArgs {
  std::shared_ptr<kivo_client::ClientDevice> device;
  std::filesystem::path raw_log_dir;
  bool raw_log_enabled = true;
  std::string label;
  std::shared_ptr<LogDecoderSlot> decoder;
  std::shared_ptr<DeviceLogState> state;
  std::string product_code;
  std::string firmware_version;
  kivo::rt::CancellationToken cancel;
  // The device-log writer's queue; none when its thread could not start
  // (every frame is then dropped).
  std::optional<log::DeviceLogSender> writer;
  // None: the default manager (cache under the home directory, the
  // build-time firmware service).
  std::optional<firmware::ElfManager> elf_manager;
};

kivo::rt::Task<void> device_log_loader_task(LogLoaderArgs args);

}  // namespace kivo_sdk::device
