/*
 * Device log frames are stored as binary records, appended to the file each frame names. The first
 * call of device_log_writer starts one detached thread, and callers get copies of the sender for
 * its bounded queue. The thread passes each frame to a DeviceLogFileWriter, which keeps one file
 * open and changes it when the path in the frame changes.
 */
#include "kivo_sdk/log/device_log.hpp"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/log/line_format.hpp"
#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::log {

namespace {
constexpr std::string_view kFileWriterTarget = log_target::kLogFileWriterTarget;
}

std::filesystem::path device_log_path(const std::filesystem::path& dir, std::chrono::system_clock::time_point t) {
  return dir / fmt::format("device_{}.bin", local_time_text(t, "%Y-%m-%d"));
}

kivo::Result<std::string, IoError> encode_device_log_record(std::uint64_t timestamp,
                                                            std::span<const std::uint8_t> data) {
  // The header holds the length in two bytes, so the limit must stay at or below 65535 or the
  // stored length would be cut short.
  if (data.size() > kMaxDeviceLogData) {
    return kivo::err(
        IoError{std::make_error_code(std::errc::invalid_argument),
                fmt::format("log frame of {} bytes exceeds the limit of {} bytes", data.size(), kMaxDeviceLogData)});
  }
  std::string rec(kDeviceLogHeaderSize + data.size(), '\0');
  // Numbers are stored low byte first whatever the host's byte order. A length of 300 (0x012C)
  // gives rec[8] = 0x2C and rec[9] = 0x01.
  for (int i = 0; i < 8; ++i) rec[static_cast<std::size_t>(i)] = static_cast<char>(timestamp >> (8 * i));
  rec[8] = static_cast<char>(data.size() & 0xFF);
  rec[9] = static_cast<char>(data.size() >> 8);
  std::copy(data.begin(), data.end(), rec.begin() + kDeviceLogHeaderSize);
  return rec;
}

kivo::Result<kivo::Unit, IoError> append_device_log_record(int fd, std::uint64_t timestamp,
                                                           std::span<const std::uint8_t> data) {
  const auto rec = KIVO_TRY(encode_device_log_record(timestamp, data));
  if (auto ec = write_all(fd, rec)) return kivo::err(IoError{ec, {}});
  return kivo::Unit{};
}

DeviceLogFileWriter::~DeviceLogFileWriter() { close_file(); }

void DeviceLogFileWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_path_.reset();
}

void DeviceLogFileWriter::write(const DeviceLogFrame& frame) {
  // A path that failed to open is not tried again until some other path fails, so its frames are
  // dropped after a single warning instead of one warning per frame.
  if (failed_path_ && *failed_path_ == frame.path) return;
  if (!open_path_ || *open_path_ != frame.path) {
    std::error_code ec;
    if (frame.path.has_parent_path()) std::filesystem::create_directories(frame.path.parent_path(), ec);
    auto fd = open_for_append(frame.path);
    if (!fd) {
      // A failure to create the folder shows up as the open's error.
      KIVO_WARN(kFileWriterTarget, "Failed to open log file {}: {}", frame.path.string(), fd.error().message());
      close_file();
      failed_path_ = frame.path;
      return;
    }
    KIVO_DEBUG(kFileWriterTarget, "Device log file opened: {}", frame.path.string());
    // Must come before the two assignments below, since close_file resets both fd_ and open_path_.
    close_file();
    fd_ = fd.value();
    open_path_ = frame.path;
  }
  auto r = append_device_log_record(fd_, frame.timestamp, frame.data);
  if (!r) KIVO_WARN(kFileWriterTarget, "Failed to write log frame to {}: {}", frame.path.string(), r.error().text());
}

std::optional<DeviceLogSender> device_log_writer() {
  // Initialized once, even with concurrent first callers. If the thread cannot start, the empty
  // result is kept too, and later calls do not try again.
  static const std::optional<DeviceLogSender> writer = []() -> std::optional<DeviceLogSender> {
    auto [tx, rx] = bounded_queue<DeviceLogFrame>(kDeviceLogQueueCapacity);
    try {
      std::thread([rx = std::move(rx)]() mutable {
        kivo::rt::set_current_thread_name("kivo-devlog-writer");
        DeviceLogFileWriter w;
        DeviceLogFrame frame;
        while (rx.recv(frame)) w.write(frame);
      }).detach();
    } catch (const std::system_error& e) {
      KIVO_WARN(kFileWriterTarget,
                "Device log writer thread failed to start ({}); device logs will not be saved to file", e.what());
      return std::nullopt;
    }
    return std::move(tx);
  }();
  return writer;
}

}  // namespace kivo_sdk::log
