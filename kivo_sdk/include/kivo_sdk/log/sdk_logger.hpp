// The SDK logger: installed behind the runtime's logging facade, it filters
// each record by its level and target, routes it by target suffix and
// formats it as one SDK log line. With a log file, lines
// go through the SDK log queue to the writer thread "kivo-log-writer", which
// writes them to the terminal and to "sdk_{date}.log"; without one, each
// logging thread writes its line to the terminal itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log/filter.hpp"
#include "kivo_sdk/log/line_format.hpp"
#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log/sdk_log_sink.hpp"

namespace kivo_sdk::log {

class SdkLogger final : public kivo::log::Sink {
 public:
  // File mode: lines go to `sink`.
  SdkLogger(LogFilter filter, SdkLogSink sink);
  // Terminal mode: each line is written to `terminal` and flushed at once.
  SdkLogger(LogFilter filter, std::shared_ptr<LogOutput> terminal);

  void write(const kivo::log::Record& record) override;
  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void flush() override {}

  bool has_file() const noexcept { return sink_.has_value(); }
  const LogFilter& filter() const noexcept { return filter_; }

 private:
  LogFilter filter_;
  std::optional<SdkLogSink> sink_;
  std::shared_ptr<LogOutput> terminal_;
  std::mutex terminal_m_;
};

struct SdkLogConfig {
  std::filesystem::path log_dir;
  unsigned level = 3;  // SDK log level 0 (off) to 5 (trace)
  // The log-filter variable's value; when set it replaces the level's
  // directive.
  std::optional<std::string> filter_directives;
  std::shared_ptr<LogOutput> terminal;  // standard error when null
  // Its local date names the file.
  std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
};

// "sdk_{%Y-%m-%d}.log" in `dir` for the local date of `t`.
std::filesystem::path sdk_log_path(const std::filesystem::path& dir, std::chrono::system_clock::time_point t);

// A built SDK logger with its writer thread (file mode) or without one
// (terminal mode, when the file cannot be opened). Building reports an
// unopenable file on the terminal output; it installs nothing.
class SdkLogSession {
 public:
  static std::unique_ptr<SdkLogSession> start(SdkLogConfig config);
  // Waits for the writer thread when the logger is no longer used elsewhere.
  ~SdkLogSession();
  SdkLogSession(const SdkLogSession&) = delete;
  SdkLogSession& operator=(const SdkLogSession&) = delete;

  const std::shared_ptr<SdkLogger>& logger() const noexcept { return logger_; }
  bool file_mode() const noexcept { return static_cast<bool>(flush_tx_); }
  const std::filesystem::path& file_path() const noexcept { return path_; }
  const std::shared_ptr<SdkLoggerState>& state() const noexcept { return state_; }

  // Returns once every line queued so far is written, or after `limit`.
  // True when the writer acknowledged. Nothing to wait for in terminal mode.
  bool flush_pending(std::chrono::milliseconds limit = std::chrono::seconds(1));

 private:
  SdkLogSession() = default;
  std::shared_ptr<SdkLogger> logger_;
  std::shared_ptr<SdkLoggerState> state_;
  LogSender flush_tx_;
  std::filesystem::path path_;
  std::thread writer_;
};

}  // namespace kivo_sdk::log

namespace kivo_sdk::sdk_logger {

// Once per process: builds the SDK logger for `level` (0 to 5) over the log
// directory, installs it in the logging facade, cleans old log files and
// writes the banner. A logger already installed makes this do nothing.
void init(unsigned level);

// Lets the SDK log writer, then every writer registered below, put its queued
// lines on disk; about one second at most per writer.
void flush_pending();

// Registers a writer's bounded flush for `flush_pending`, after the SDK log's.
void add_shutdown_flush(std::function<void()> flush);

}  // namespace kivo_sdk::sdk_logger
