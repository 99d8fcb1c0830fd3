// Device log files: the binary log records that devices stream on their "log"
// topic, appended to one file per day, "device_{%Y-%m-%d}.bin", by the
// process-wide thread "kivo-devlog-writer". Loaders offer frames without
// waiting; a refused frame is lost (the loader counts it).
//
// File format: records back to back, no header; each record is the timestamp
// (u64 little-endian), the data length n (u16 little-endian) and n data bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log/bounded_queue.hpp"
#include "kivo_sdk/log/io_error.hpp"

namespace kivo_sdk::log {

inline constexpr std::size_t kDeviceLogQueueCapacity = 1024;
inline constexpr std::size_t kMaxDeviceLogData = 65535;
inline constexpr std::size_t kDeviceLogHeaderSize = 10;

struct DeviceLogFrame {
  std::filesystem::path path;
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
};

using DeviceLogSender = QueueSender<DeviceLogFrame>;

// `dir` joined with "device_{%Y-%m-%d}.bin" for the local date of `t`.
std::filesystem::path device_log_path(const std::filesystem::path& dir,
                                      std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// One file record; an invalid-input error for data longer than 65535 bytes.
kivo::Result<std::string, IoError> encode_device_log_record(std::uint64_t timestamp,
                                                            std::span<const std::uint8_t> data);

// Appends one record with a single write call, so that records of several
// processes appending to the same O_APPEND file never interleave.
kivo::Result<kivo::Unit, IoError> append_device_log_record(int fd, std::uint64_t timestamp,
                                                           std::span<const std::uint8_t> data);

// The writer thread's state: at most one open file, and the last path that
// could not be opened (its frames are dropped silently).
class DeviceLogFileWriter {
 public:
  DeviceLogFileWriter() = default;
  ~DeviceLogFileWriter();
  DeviceLogFileWriter(const DeviceLogFileWriter&) = delete;
  DeviceLogFileWriter& operator=(const DeviceLogFileWriter&) = delete;

  void write(const DeviceLogFrame& frame);

 private:
  void close_file();

  std::optional<std::filesystem::path> open_path_;
  int fd_ = -1;
  std::optional<std::filesystem::path> failed_path_;
};

// The process-wide writer: its sender, or nothing when its thread could not
// be started. The first call starts it; later calls return the same result.
std::optional<DeviceLogSender> device_log_writer();

}  // namespace kivo_sdk::log
