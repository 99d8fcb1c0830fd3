/*
 * Exports a device's flash log to a file in a chosen or default directory. The device's head names
 * a snapshot and its byte count; the snapshot is then fetched chunk by chunk, decoded into text
 * lines and written to a temporary file. Only a finished and synced file is published under its
 * final name. If the device invalidates the snapshot midway, the whole pass starts again with a
 * new head and an empty file, up to a limit. Export borrows the device and the TempFile, so both
 * must outlive it.
 */
#include "kivo_sdk/flashlog/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kivo_core/files/atomic_write.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/files/file_component.hpp"
#include "kivo_sdk/flashlog/frame_writer.hpp"
#include "kivo_sdk/flashlog/wire.hpp"
#include "kivo_sdk/log/flash_export.hpp"
#include "kivo_sdk/log/log_paths.hpp"
#include "kivo_sdk/params/postcard.hpp"

namespace kivo_sdk::flashlog {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExportTarget = "kivo_sdk::device";

FlashLogExportError io_error(const std::error_code& ec) { return FlashLogExportError::Io{ec.message()}; }
// Reads errno at once, so call it straight after the failing system call, before anything else can
// overwrite errno.
FlashLogExportError io_errno() { return io_error(std::error_code(errno, std::generic_category())); }
FlashLogExportError malformed() { return FlashLogExportError::MalformedPayload{}; }

// The temporary file, open for writing: created new under a fresh name
// (never an existing file, never through a symlink planted there), held by
// its flock while the export runs so that no other export takes it for the
// leftover of a killed one, and removed unless published.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    // The name is unlinked while hold_ still keeps the flock, so the file is gone before its lock
    // is released.
    close();
    if (created_ && !published_) ::unlink(path_.c_str());
    if (hold_ >= 0) ::close(hold_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const noexcept { return path_; }

  // Creates the file afresh; a file this export created before is replaced.
  kivo::Result<kivo::Unit, FlashLogExportError> create() {
    close();
    // On a restart, the file of the previous pass is dropped, so no line of the invalidated
    // snapshot reaches the new one. ENOENT is accepted because the aim, a free name, is already
    // met.
    if (created_) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return kivo::err(io_errno());
      created_ = false;
    }
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    fd_ = kivo_core::create_temporary_file(path_);
    if (fd_ < 0) return kivo::err(io_errno());
    created_ = true;
    // The flock stays on this descriptor until the file is published.
    hold_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return kivo::Unit{};
  }
  int fd() const noexcept { return fd_; }
  // Writes out and closes; the first error.
  kivo::Result<kivo::Unit, FlashLogExportError> finish() {
    const int fd = std::exchange(fd_, -1);
    const bool synced = ::fsync(fd) == 0;
    // Saved before close(), which may change errno. The descriptor is closed even when the sync
    // failed, and then the sync error is the one reported.
    const int sync_errno = errno;
    if (::close(fd) != 0 && synced) return kivo::err(io_errno());
    if (!synced) return kivo::err(io_error(std::error_code(sync_errno, std::generic_category())));
    return kivo::Unit{};
  }
  void close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Call only after publishing has succeeded; from then on the destructor leaves the path alone.
  void published() noexcept { published_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  int hold_ = -1;
  bool created_ = false;
  bool published_ = false;
};

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Fixed-width fields without colons, fit for a file name: five past nine in the morning ends in
  // 090500.
  return fmt::format("{:%Y-%m-%d_%H%M%S}", tm);
}

// A byte list value of the device, or MalformedPayload.
kivo::Result<std::vector<std::uint8_t>, FlashLogExportError> byte_list(std::span<const std::uint8_t> raw) {
  auto r = kivo_sdk::params::decode_postcard<std::vector<std::uint8_t>>(raw);
  if (!r) return kivo::err(malformed());
  return std::move(r).value();
}

// Restart means the snapshot was invalidated; real failures travel as errors instead.
enum class PassEnd { Done, Restart };

struct Export {
  DeviceAccess& device;
  TempFile& temp;
  // Kept across passes and chunks, so the legacy warning is logged once per export and not once
  // per chunk.
  bool warned_legacy = false;
  // Lines written by the current pass; pass() resets it, so an abandoned pass adds nothing to the
  // summary.
  std::uint64_t entry_count = 0;

  kivo::Result<FlashLogHead, FlashLogExportError> read_head() {
    auto raw = device.get_raw(kHeadParam);
    if (!raw) {
      // A device without the head parameter cannot export its flash log, which callers get as
      // Unsupported rather than as a general device error.
      if (raw.error().is<SdkError::PathNotFound>()) return kivo::err(FlashLogExportError::Unsupported{});
      return kivo::err(FlashLogExportError{std::move(raw).error()});
    }
    auto list = KIVO_TRY(byte_list(raw.value()));
    auto head = FlashLogHead::from_le_bytes(list);
    if (!head) return kivo::err(malformed());
    return *head;
  }

  // One request, resent while the device answers someone else's; the
  // accepted reply.
  kivo::Result<FlashLogChunkReply, FlashLogExportError> fetch(const FlashLogChunkRequest& req) {
    const auto bytes = req.to_le_bytes();
    for (int attempt = 1;; ++attempt) {
      const auto device_error = [](SdkError e) { return FlashLogExportError{std::move(e)}; };
      // The request is written to one parameter and the answer read from another. Another client
      // can write its own request between the two steps, which is why the echo in the reply is
      // compared below.
      KIVO_TRY(device.set_raw(kChunkRequestParam, bytes).map_err(device_error));
      const auto raw = KIVO_TRY(device.get_raw(kChunkParam).map_err(device_error));
      auto list = KIVO_TRY(byte_list(raw));
      auto reply = FlashLogChunkReply::parse(list);
      if (!reply) return kivo::err(malformed());
      // Without an echo nothing tells whose request was answered, so the reply is accepted as it
      // stands. A lone status byte also arrives here without an echo.
      if (!reply->echo) {
        if (!warned_legacy) {
          warned_legacy = true;
          KIVO_WARN(kExportTarget,
                    "flash_log/chunk answered without the request echo; this device's firmware predates it, so a "
                    "concurrent export of the same device cannot be detected on this path");
        }
        return std::move(reply).value();
      }
      const FlashLogChunkRequest& echo = *reply->echo;
      if (echo == req) return std::move(reply).value();
      // Attempts count from 1 and include the first send: with a limit of 3, the request is resent
      // twice and the third foreign answer gives ExportBusy.
      if (attempt == kMaxRequestSends) {
        KIVO_ERROR(kExportTarget,
                   "flash_log/chunk kept answering a foreign request (asked sid={} off={} len={}, got sid={} off={} "
                   "len={}); another export is running on this device",
                   req.snapshot_id, req.offset, req.length, echo.snapshot_id, echo.offset, echo.length);
        return kivo::err(FlashLogExportError::ExportBusy{});
      }
      KIVO_WARN(kExportTarget, "flash_log/chunk answered offset {} while we asked for {}; resending ({}/{})",
                echo.offset, req.offset, attempt, kMaxRequestSends - 1);
    }
  }

  // One pass over the snapshot, from the head to the last chunk.
  kivo::Result<PassEnd, FlashLogExportError> pass(const FlashLogHead& head) {
    KIVO_TRY(temp.create());
    // Holds the start of a frame that was cut off by the end of a chunk until the next chunk
    // completes it.
    std::vector<std::uint8_t> pending;
    FlashLogSink sink{temp.fd(), std::nullopt, 0};
    entry_count = 0;
    // 64 bits: a device that sends more than asked cannot wrap the offset.
    std::uint64_t offset = 0;
    while (offset < head.byte_count) {
      // The last request asks only for what is left: with 100 bytes to go and a larger
      // kMaxChunkLength, length is 100. kMaxChunkLength must fit in 16 bits for this cast to keep
      // its value.
      const auto length =
          static_cast<std::uint16_t>(std::min<std::uint64_t>(head.byte_count - offset, kMaxChunkLength));
      // The cast loses nothing, since offset is below the 32-bit byte_count here.
      auto reply = KIVO_TRY(fetch(FlashLogChunkRequest{head.snapshot_id, static_cast<std::uint32_t>(offset), length}));
      switch (reply.status) {
        case kStatusOk:
          // An empty OK would leave offset where it is, and the loop would ask for the same chunk
          // forever.
          if (reply.payload.empty()) {
            KIVO_ERROR(kExportTarget,
                       "flash_log/chunk returned OK with an empty payload at offset {} (byte_count={}); aborting "
                       "export",
                       offset, head.byte_count);
            return kivo::err(malformed());
          }
          write_flash_log_entries(pending, reply.payload, sink);
          if (sink.write_error) return kivo::err(io_error(*sink.write_error));
          // Advances by what arrived, not by what was asked, so a short reply is continued from
          // its true end.
          offset += reply.payload.size();
          entry_count = sink.lines;
          break;
        // The lock is kept through hold_; the next create() replaces the file.
        case kStatusSnapshotInvalidated: temp.close(); return PassEnd::Restart;
        case kStatusOffsetOutOfRange: return kivo::err(FlashLogExportError::OffsetOutOfRange{});
        case kStatusDeviceError: return kivo::err(FlashLogExportError::DeviceError{});
        default:
          KIVO_ERROR(kExportTarget, "unknown flash_log/chunk status byte: 0x{:02X}", reply.status);
          return kivo::err(malformed());
      }
    }
    return PassEnd::Done;
  }
};

}  // namespace

fs::path temporary_path(const fs::path& output) { return kivo_core::temporary_name(output); }

kivo::Result<FlashLogExportSummary, FlashLogExportError> export_flash_logs(DeviceAccess& device,
                                                                           const std::optional<fs::path>& dir) {
  // The temporary string lives until the call returns, so the string_view into it stays valid
  // throughout.
  return export_flash_logs(device, dir, local_time_text());
}

kivo::Result<FlashLogExportSummary, FlashLogExportError> export_flash_logs(DeviceAccess& device,
                                                                           const std::optional<fs::path>& dir,
                                                                           std::string_view time_text) {
  fs::path out_dir;
  if (dir) {
    out_dir = *dir;
  } else if (auto d = log::default_log_dir()) {
    out_dir = *d;
  } else {
    return kivo::err(FlashLogExportError::Io{"cannot resolve home directory for the default export dir"});
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return kivo::err(io_error(ec));

  // The serial becomes part of file names, so it is sanitized before any path is built from it.
  const std::string serial = files::sanitize_file_component(device.serial_number());
  const auto io = [](const auto& e) { return FlashLogExportError::Io{e.text()}; };
  const int first_free = KIVO_TRY(log::first_free_flash_export(out_dir, serial, time_text).map_err(io));
  // What exports killed before they were done left behind.
  kivo_core::remove_stale_temporaries(out_dir, ".flash_", ".tmp");
  // Only stores the path; the file appears when pass() calls create(). The final name is settled
  // at publishing, which starts from first_free.
  TempFile temp(temporary_path(out_dir / log::flash_export_name(serial, time_text, 1)));
  Export ex{device, temp};

  for (int restarts = 0;; ++restarts) {
    // Read again for each pass, because a restart needs the id and size of a new snapshot.
    auto head = KIVO_TRY(ex.read_head());
    auto end = KIVO_TRY(ex.pass(head));
    if (end == PassEnd::Done) break;
    // Checked after a failed pass, so kMaxRestarts restarts mean one pass more than that in total.
    if (restarts == kMaxRestarts) return kivo::err(FlashLogExportError::SnapshotRetryExhausted{});
  }
  // Synced and closed before publishing, so the final name never stands for data still waiting to
  // be written.
  KIVO_TRY(temp.finish());
  const fs::path output =
      KIVO_TRY(log::publish_flash_export(temp.path(), out_dir, serial, time_text, first_free).map_err(io));
  // If publishing fails, this is not reached and the destructor removes the temporary file.
  temp.published();
  return FlashLogExportSummary{output, ex.entry_count};
}

}  // namespace kivo_sdk::flashlog
