/*
 * Receives a device's raw log stream, saves the frames to a file and decodes them into log entries
 * for subscribers. start_log_loader keeps one background task in a locked slot and hands it the
 * shared decoder, the log state and a cancellation token. The task splits each payload into
 * timestamp and record, queues it for the file writer, and on the first valid frame tries once to
 * get the ELF whose format table decoding needs. Saving comes before decoding, so a missing table
 * costs only the decoded entries. The decoder's table is touched only under its mutex.
 */
#include "kivo_sdk/device/log_loader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <utility>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"

namespace kivo_sdk::device {

namespace rt = kivo::rt;

namespace {

// Goes from the last byte to the first, so the first ends up lowest: 34 12 gives 0x12, then
// 0x1234. Eight bytes are the most that fit.
std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// What the blocking part of the ELF step found.
struct ElfOutcome {
  kivo::Result<std::filesystem::path, firmware::ElfError> fetched;
  // Set only when the fetch succeeded, so check fetched before dereferencing it.
  std::optional<kivo::Result<log_decoder::FormatTable, log_decoder::DeviceLogDecodeError>> loaded;
};

// Runs on a blocking thread. ensure_elf gets a plain pointer to the flag, which stays valid
// because the job holds its own shared pointer even after the loader has left.
ElfOutcome fetch_and_load(const firmware::ElfManager& elves, const std::string& product, const std::string& version,
                          const std::shared_ptr<std::atomic<bool>>& abandon) {
  ElfOutcome out{elves.ensure_elf(product, version, abandon.get()), std::nullopt};
  if (out.fetched.ok()) out.loaded.emplace(log_decoder::load_log_format_table(out.fetched.value()));
  return out;
}

// Without a firmware service nothing is ever requested: said once per
// process, not as a failure of every device's log.
void note_no_firmware_service() {
  static std::atomic<bool> said{false};
  // exchange returns the previous value, so only one caller sees false and logs, even when several
  // loaders get here together.
  if (!said.exchange(true))
    KIVO_INFO(kLogTarget, "No firmware service configured: device logs are saved but not decoded");
}

// Sets the flag when the ELF step is left, so that an abandoned transfer stops.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

}  // namespace

// The first eight bytes are the timestamp and the next two the record length, both little-endian:
// length bytes 2C 01 mean 300, so the payload must hold the header plus 300 bytes. Shorter
// payloads give nullopt; bytes beyond the record are ignored. The returned record is a view into
// the payload and must not outlive it.
std::optional<ParsedLogFrame> parse_device_log_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() < log::kDeviceLogHeaderSize) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(read_le(payload.subspan(8, 2)));
  if (payload.size() < log::kDeviceLogHeaderSize + n) return std::nullopt;
  return ParsedLogFrame{read_le(payload.first(8)), payload.subspan(log::kDeviceLogHeaderSize, n)};
}

// Takes the first four bytes unless that would cut a UTF-8 character in two: a fifth byte of the
// form 10xxxxxx continues the fourth, so the result is UNKN, as it is for serials under four
// bytes.
std::string product_code_of(std::string_view serial_number) {
  if (serial_number.size() < 4) return "UNKN";
  const bool boundary = serial_number.size() == 4 || (static_cast<unsigned char>(serial_number[4]) & 0xC0) != 0x80;
  return boundary ? std::string(serial_number.substr(0, 4)) : "UNKN";
}

// The arguments are taken by value so that they live in the coroutine frame; label refers into
// them across every suspension.
rt::Task<void> device_log_loader_task(LogLoaderArgs args) {
  const std::string& label = args.label;
  KIVO_DEBUG(kLogTarget, "[{}] Log loader task started", label);
  KIVO_DEBUG(kLogTarget, "[{}] Initializing log stream...", label);
  auto opened = args.device->subscribe_raw(kLogTopic);
  if (!opened.ok()) {
    KIVO_WARN(kLogTarget, "[{}] Failed to load device log: {}", label, opened.error().to_string());
    co_return;
  }
  kivo_client::stream::RawStream stream = std::move(opened).value();
  KIVO_DEBUG(kLogTarget, "[{}] Log stream ready", label);

  std::optional<std::filesystem::path> raw_file;
  if (args.raw_log_enabled) raw_file = log::device_log_path(args.raw_log_dir);
  DropCounter dropped;
  std::uint64_t frames = 0;
  firmware::ElfManager elves = args.elf_manager ? std::move(*args.elf_manager) : firmware::ElfManager();
  // Limits the ELF step to one attempt per task, on the first frame that parses. After a failure,
  // later frames are still saved but no new download starts.
  bool elf_tried = false;
  KIVO_INFO(kLogTarget, "[{}] Device log load started (type={}, version={})", label, args.product_code,
            args.firmware_version);

  for (;;) {
    // Waiting on both lets a cancellation end the task even while the device sends nothing.
    auto next = rt::select(args.cancel.cancelled(), stream.recv());
    auto woke = co_await next;
    if (woke.index() == 0) {
      KIVO_INFO(kLogTarget, "[{}] Device log subscription cancelled (restart or disconnect)", label);
      break;
    }
    auto received = std::get<1>(std::move(woke));
    if (!received.ok()) {
      // Only a disconnect ends the loop; after other receive errors the next frame is awaited.
      if (received.error().is<kivo_client::ClientError::Disconnected>()) {
        KIVO_INFO(kLogTarget, "[{}] Device log ended (disconnected)", label);
        break;
      }
      KIVO_DEBUG(kLogTarget, "[{}] Log recv error: {}", label, received.error().to_string());
      continue;
    }
    // Holds the buffer for the whole iteration, because the parsed record only points into it.
    const kivo_client::stream::SharedBytes payload = std::move(received).value();
    const std::span<const std::uint8_t> bytes(*payload);
    ++frames;
    KIVO_DEBUG(kLogTarget, "[{}] Received raw log data: {} bytes (frame #{})", label, bytes.size(), frames);
    const auto frame = parse_device_log_frame(bytes);
    if (!frame) {
      KIVO_WARN(kLogTarget, "[{}] Failed to parse log frame ({} bytes): [{}]", label, bytes.size(),
                fmt::join(bytes.first(std::min<std::size_t>(bytes.size(), 32)), ", "));
      continue;
    }
    KIVO_DEBUG(kLogTarget, "[{}] Parsed log frame: timestamp={}, data_len={}", label, frame->timestamp_ms,
               frame->record.size());

    if (raw_file) {
      // The record is copied, since the queued frame must not depend on the receive buffer. A
      // missing writer counts as a drop, just like a send that is not accepted.
      log::DeviceLogFrame write{*raw_file, {frame->record.begin(), frame->record.end()}, frame->timestamp_ms};
      const bool queued = args.writer && args.writer->try_send(write) == log::SendStatus::Sent;
      if (!queued && dropped.record_drop()) {
        KIVO_WARN(kLogTarget, "[{}] Device log file writer busy: {} frame(s) dropped so far", label, dropped.count());
      }
    }

    if (!elf_tried) {
      elf_tried = true;
      bool empty = false;
      {
        // The lock ends with this block, ahead of the co_await below: a std::mutex must be
        // unlocked by the thread that locked it, which a coroutine cannot count on after a
        // suspension.
        std::lock_guard l(args.decoder->m);
        empty = !args.decoder->table.has_value();
      }
      if (empty) {
        // Its destructor raises the flag on each way out of this block, including the break on
        // cancellation. If the job has already finished, that has no effect.
        AbandonOnExit abandon{std::make_shared<std::atomic<bool>>(false)};
        // The job gets copies of all it uses, because it may still be running after the coroutine
        // frame is gone.
        auto job = rt::spawn_blocking([elves, product = args.product_code, version = args.firmware_version,
                                       flag = abandon.flag] { return fetch_and_load(elves, product, version, flag); });
        // Cancellation is listed first in the biased select, so it wins when the job is ready at
        // the same moment.
        auto wait_job = rt::select_biased(args.cancel.cancelled(), job);
        auto got = co_await wait_job;
        if (got.index() == 0) break;
        auto joined = std::get<1>(std::move(got));
        if (!joined.ok()) {
          KIVO_WARN(kLogTarget, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.", label,
                    args.product_code, args.firmware_version,
                    joined.error().is_cancelled() ? std::string("task was cancelled") : joined.error().message);
        } else {
          ElfOutcome outcome = std::move(joined).value();
          if (!outcome.fetched.ok() && elves.base_url().empty()) {
            note_no_firmware_service();
          } else if (!outcome.fetched.ok()) {
            KIVO_WARN(kLogTarget, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.", label,
                      args.product_code, args.firmware_version, outcome.fetched.error().to_string());
          } else if (!outcome.loaded->ok()) {
            KIVO_WARN(kLogTarget, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.", label,
                      outcome.loaded->error().to_string());
          } else {
            {
              std::lock_guard l(args.decoder->m);
              args.decoder->table = std::move(*outcome.loaded).value();
            }
            KIVO_INFO(kLogTarget, "[{}] ELF loaded, device log decoding enabled", label);
          }
        }
      }
    }

    std::optional<DeviceLogEntry> entry;
    {
      // Decoding reads the shared table, so it stays under the lock; logging and publishing the
      // entry happen after release.
      std::lock_guard l(args.decoder->m);
      if (args.decoder->table) {
        auto decoded = log_decoder::decode_device_log_record(*args.decoder->table, frame->timestamp_ms, frame->record);
        if (decoded.ok()) {
          entry = std::move(decoded).value();
        } else {
          KIVO_DEBUG(kLogTarget, "[{}] defmt decode error: {}", label, decoded.error().to_string());
        }
      }
    }
    // Reached without an entry when there is no table or the record did not decode; the raw frame
    // has already been offered to the writer.
    if (!entry) continue;
    KIVO_INFO(kDeviceLogTarget, "[{}] [{}] {}", label, entry->level, entry->message);
    const std::size_t receivers = args.state->publish_entry(std::move(*entry));
    if (receivers > 0) {
      KIVO_DEBUG(kLogTarget, "[{}] Broadcast log entry to {} receiver(s)", label, receivers);
    } else {
      KIVO_DEBUG(kLogTarget, "[{}] Stored log entry for replay (no live receivers)", label);
    }
  }
  KIVO_DEBUG(kLogTarget, "[{}] Log subscription task ended", label);
}

// Does nothing if the log topic is absent or cannot be subscribed to, or if a loader is already
// running for this client. Otherwise it clears away a finished task, resets the log state, spawns
// the loader and stores it in the slot.
void KivoDevice::start_log_loader() const {
  const std::string& name = client_->name();
  const auto entry = client_->lookup_resource(kLogTopic);
  if (!entry || !entry->can_sub()) {
    KIVO_DEBUG(kLogTarget, "[{}] Device does not have /log topic, skipping log subscription", name);
    return;
  }
  std::optional<tasks::BackgroundTask> finished;
  {
    auto lock = log_state_->lock_loader_slot();
    auto& slot = log_state_->loader_slot();
    if (slot && slot->is_running_for(*client_)) {
      KIVO_DEBUG(kLogTarget, "[{}] Log subscription task is still running, not restarting it", name);
      return;
    }
    // Swapping with an empty optional takes the finished task out and leaves the slot empty, so
    // its shutdown can run after the lock is released.
    if (slot && slot->is_finished()) finished.swap(slot);
  }
  if (finished) tasks::BackgroundTask::shutdown(std::move(*finished));

  rt::CancellationToken cancel;
  // Comes before the spawn, so the reset cannot wipe entries published by the new loader.
  log_state_->reset();
  KIVO_INFO(kLogTarget, "[{}] Loading device log", name);
  const auto info = client_->device_info();
  LogLoaderArgs args;
  args.device = client_;
  args.raw_log_dir = log_state_->raw_log_dir();
  args.raw_log_enabled = log_state_->raw_log_enabled();
  args.label = name;
  args.decoder = log_state_->decoder();
  args.state = log_state_;
  args.product_code = info ? product_code_of(info->serial_number) : "UNKN";
  args.firmware_version = info ? info->firmware_version : "0.0.0";
  args.cancel = cancel;
  args.writer = log::device_log_writer();
  KIVO_DEBUG(kLogTarget, "[{}] About to spawn log loader async task", name);
  auto join = spawn_on_runtime(*client_, device_log_loader_task(std::move(args)));
  tasks::BackgroundTask task(device_runtime(*client_), name, cancel, std::move(join), client_);

  std::optional<tasks::BackgroundTask> replaced;
  {
    auto lock = log_state_->lock_loader_slot();
    // Whatever is in the slot by now, such as an unfinished task of another client, is taken out
    // before the new one goes in, then shut down once the lock is released.
    replaced.swap(log_state_->loader_slot());
    log_state_->loader_slot().emplace(std::move(task));
  }
  if (replaced) tasks::BackgroundTask::shutdown(std::move(*replaced));
}

}  // namespace kivo_sdk::device
