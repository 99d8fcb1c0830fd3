// The error-code log: device fault records go to the logging facade (target
// `kivo_sdk::error_codes`, or its "::file_only" form) and, as one SDK-shaped
// line each, to `error_codes.log` in the log directory. The file is written by
// one thread, "kivo-error-history", fed through a bounded queue that never
// makes a caller wait; several processes share the file through an exclusive
// lock on "error_codes.log.lock", and it is rotated once, to
// "error_codes.log.1", before a line would take it past 50 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log/bounded_queue.hpp"
#include "kivo_sdk/log/sdk_log_sink.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::error_codes {

using ::kivo::log::Level;

inline constexpr std::string_view kTarget = log_target::kErrorCodesTarget;
inline constexpr std::string_view kFileOnlyTarget = log_target::kErrorCodesFileOnlyTarget;
inline constexpr std::string_view kTerminalOnlyTarget = log_target::kErrorCodesTerminalOnlyTarget;
inline constexpr std::uint64_t kRotationLimit = 0x3200000;  // 50 MiB
inline constexpr std::size_t kQueueCapacity = 256;

struct ErrorCodePaths {
  std::filesystem::path log_file;      // error_codes.log
  std::filesystem::path lock_file;     // error_codes.log.lock
  std::filesystem::path rotated_file;  // error_codes.log.1

  static ErrorCodePaths in(const std::filesystem::path& log_dir);
};

// Under the home directory (or "." without one): .kivo/logs/error_codes.log.
ErrorCodePaths default_paths();

// Appends one whole line under the file lock, first renaming the file to the
// rotated one (replacing it) when the line would take it past `limit` bytes.
// File-system failures are ignored; a failed open drops the line.
void append_line(const ErrorCodePaths& paths, std::string_view line, std::uint64_t limit = kRotationLimit);

using ErrorCodeMessage = std::variant<std::string, log::FlushRequest>;
using ErrorCodeSender = log::QueueSender<ErrorCodeMessage>;

// One error-code log file with its writer thread.
class ErrorCodeLog {
 public:
  // Nothing when the thread cannot be started.
  static std::unique_ptr<ErrorCodeLog> start(ErrorCodePaths paths, std::uint64_t limit = kRotationLimit);
  ~ErrorCodeLog();  // lets the writer finish what is queued, then joins it
  ErrorCodeLog(const ErrorCodeLog&) = delete;
  ErrorCodeLog& operator=(const ErrorCodeLog&) = delete;

  // The facade record (when the level is admitted) and the file line (always;
  // lost without a word when the queue is full).
  void record(bool file_only, Level level, std::string_view message);
  // Returns once the lines queued so far are written, or after `limit`.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(1));
  const ErrorCodeSender& sender() const noexcept { return tx_; }

 private:
  ErrorCodeLog() = default;
  ErrorCodeSender tx_;
  std::thread writer_;
};

// The process-wide log, started on first use and never stopped; nothing when
// its thread could not be started. Its flush joins the SDK's shutdown wait.
ErrorCodeLog* error_code_writer();

// One fault record through the process-wide log.
void record(bool file_only, Level level, std::string_view message);

// Readable sentences for the terminal only; nothing goes to the file.
void terminal_lines(std::span<const std::pair<Level, std::string>> lines);

}  // namespace kivo_sdk::error_codes
