/*
 * Keeps a history file of error-code lines, written by a background thread so that callers do not
 * wait for the disk. Recording a message sends it to the normal log and puts a formatted line on a
 * bounded queue; the writer thread takes lines off and appends each one under a lock file, moving
 * a full log aside first. One writer serves the whole process and is created on first use. If its
 * thread cannot start, messages still reach the normal log.
 */
#include "kivo_sdk/error_codes/error_code_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/log/line_format.hpp"
#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log/log_paths.hpp"
#include "kivo_sdk/log/sdk_logger.hpp"

namespace kivo_sdk::error_codes {

namespace {

// An exclusive lock on the lock file while it lives; no lock when the file
// cannot be opened or locked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    int rc;
    do {
      // A signal can interrupt the wait, so EINTR tries again. After any other failure fd_ goes
      // back to -1, which tells the destructor that there is nothing to release.
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A flush request travels through the same queue as the lines, so its acknowledgement means that
// the lines queued ahead of it have already been through append_line.
void run_writer(log::QueueReceiver<ErrorCodeMessage> rx, ErrorCodePaths paths, std::uint64_t limit) {
  ErrorCodeMessage msg;
  while (rx.recv(msg)) {
    if (auto* flush = std::get_if<log::FlushRequest>(&msg)) {
      flush->ack.set_value();
      continue;
    }
    append_line(paths, std::get<std::string>(msg), limit);
  }
}

}  // namespace

ErrorCodePaths ErrorCodePaths::in(const std::filesystem::path& log_dir) {
  return {log_dir / "error_codes.log", log_dir / "error_codes.log.lock", log_dir / "error_codes.log.1"};
}

ErrorCodePaths default_paths() {
  const std::filesystem::path base = log::home_directory().value_or(".");
  return ErrorCodePaths::in(base / ".kivo" / "logs");
}

void append_line(const ErrorCodePaths& paths, std::string_view line, std::uint64_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(paths.log_file.parent_path(), ec);
  FileLock lock(paths.lock_file);
  struct stat st {};
  // The lock is taken before this size check so that two processes sharing the file do not both
  // rotate it. With a limit of 1000 and a file of 950 bytes, a 50-byte line still fits, while 51
  // bytes rotate first. The rename replaces the previous rotated file, so one old file is kept.
  if (::stat(paths.log_file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > limit) {
    (void)std::rename(paths.log_file.c_str(), paths.rotated_file.c_str());
  }
  auto fd = log::open_for_append(paths.log_file);
  if (!fd) return;
  (void)log::write_all(fd.value(), line);
  ::close(fd.value());
}

std::unique_ptr<ErrorCodeLog> ErrorCodeLog::start(ErrorCodePaths paths, std::uint64_t limit) {
  std::unique_ptr<ErrorCodeLog> l(new ErrorCodeLog);
  auto [tx, rx] = log::bounded_queue<ErrorCodeMessage>(kQueueCapacity);
  try {
    l->writer_ = std::thread([rx = std::move(rx), paths = std::move(paths), limit]() mutable {
      kivo::rt::set_current_thread_name("kivo-error-history");
      run_writer(std::move(rx), std::move(paths), limit);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  l->tx_ = std::move(tx);
  return l;
}

ErrorCodeLog::~ErrorCodeLog() {
  // Dropping the sender ends the writer's receive loop; joining before that would wait on a thread
  // that is still waiting for messages.
  tx_.reset();
  if (writer_.joinable()) writer_.join();
}

void ErrorCodeLog::record(bool file_only, Level level, std::string_view message) {
  KIVO_LOG(level, file_only ? kFileOnlyTarget : kTarget, "{}", message);
  ErrorCodeMessage line{log::sdk_log_line(level, message, std::chrono::system_clock::now())};
  (void)tx_.try_send(line);  // a full queue loses the line
}

bool ErrorCodeLog::flush(std::chrono::milliseconds limit) {
  return log::flush_queue(tx_, limit, std::chrono::milliseconds(5));
}

// The result of the first call is kept, so a failed start stays null and is not tried again.
ErrorCodeLog* error_code_writer() {
  static ErrorCodeLog* const writer = [] {
    ErrorCodeLog* w = ErrorCodeLog::start(default_paths()).release();  // lives as long as the process
    if (w) sdk_logger::add_shutdown_flush([w] { w->flush(std::chrono::seconds(1)); });
    return w;
  }();
  return writer;
}

void record(bool file_only, Level level, std::string_view message) {
  if (ErrorCodeLog* w = error_code_writer()) {
    w->record(file_only, level, message);
  } else {
    KIVO_LOG(level, file_only ? kFileOnlyTarget : kTarget, "{}", message);
  }
}

void terminal_lines(std::span<const std::pair<Level, std::string>> lines) {
  for (const auto& [level, text] : lines) KIVO_LOG(level, kTerminalOnlyTarget, "{}", text);
}

}  // namespace kivo_sdk::error_codes
