/*
 * Filters and formats log records, then passes them to a queue served by a writer thread, or
 * straight to the terminal when the log file can't be opened. A session owns the logger, a second
 * sender for flush requests and the writer thread, and its destructor lets go of them in that
 * order. The sdk_logger functions at the end keep one session for the whole process: init installs
 * it once, and flush_pending drains it and then runs the registered extra flushes.
 */
#include "kivo_sdk/log/sdk_logger.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/log/log_cleaner.hpp"
#include "kivo_sdk/log/log_paths.hpp"
#include "kivo_sdk/log/log_writer.hpp"
#include "kivo_sdk/log_targets.hpp"

#ifndef KIVO_SDK_GIT_COMMIT
#define KIVO_SDK_GIT_COMMIT "unknown"
#endif

namespace kivo_sdk::log {

namespace {

// Target given to the log lines that init writes itself.
constexpr std::string_view kTarget = log_target::kSdkLoggerTarget;

// Sets the thread's routing mark for one record, and back to 0 after it.
class RoutingMarkScope {
 public:
  explicit RoutingMarkScope(LogRoute route) noexcept { set_routing_mark(static_cast<std::uint8_t>(route)); }
  ~RoutingMarkScope() { set_routing_mark(0); }
  RoutingMarkScope(const RoutingMarkScope&) = delete;
  RoutingMarkScope& operator=(const RoutingMarkScope&) = delete;
};

}  // namespace

SdkLogger::SdkLogger(LogFilter filter, SdkLogSink sink) : filter_(std::move(filter)), sink_(std::move(sink)) {}

SdkLogger::SdkLogger(LogFilter filter, std::shared_ptr<LogOutput> terminal)
    : filter_(std::move(filter)), terminal_(std::move(terminal)) {}

void SdkLogger::write(const kivo::log::Record& record) {
  const LogRoute route = route_for_target(record.target);
  // Without a file such a record has nowhere to go, so it is dropped before any filtering or
  // formatting.
  if (route == LogRoute::FileOnly && !has_file()) return;
  if (!filter_.enabled(record.level, record.target)) return;
  // Must be in place before the sink is called, since the sink reads the mark from this thread to
  // fill in the message's route.
  RoutingMarkScope mark(route);
  fmt::memory_buffer line;
  format_sdk_log_line(line, record.level, record.message, record.time);
  const std::string_view bytes(line.data(), line.size());
  if (sink_) {
    sink_->write(bytes);
  } else {
    // With no queue, the logging threads write to the terminal themselves; the lock keeps one
    // thread's write and flush together.
    std::lock_guard lk(terminal_m_);
    terminal_->write(bytes);
    terminal_->flush();
  }
}

// The date comes from the given time, so a session started on 5 March 2025 gets
// "sdk_2025-03-05.log". The session computes the path once, at its start, and keeps it past
// midnight.
std::filesystem::path sdk_log_path(const std::filesystem::path& dir, std::chrono::system_clock::time_point t) {
  return dir / fmt::format("sdk_{}.log", local_time_text(t, "%Y-%m-%d"));
}

std::unique_ptr<SdkLogSession> SdkLogSession::start(SdkLogConfig config) {
  std::unique_ptr<SdkLogSession> s(new SdkLogSession);
  auto terminal = config.terminal ? config.terminal : standard_error_output();
  LogFilter filter = LogFilter::parse(config.filter_directives ? *config.filter_directives
                                                               : LogFilter::default_directives(config.level));

  std::error_code dir_ec;
  std::filesystem::create_directories(config.log_dir, dir_ec);  // a failure shows at the open
  s->path_ = sdk_log_path(config.log_dir, config.start_time);
  auto fd = open_for_append(s->path_);
  if (!fd) {
    terminal->write(fmt::format("Failed to open SDK log file {}: {}\n", s->path_.string(), fd.error().message()));
    terminal->flush();
    // Fallback without queue or writer thread: state_, flush_tx_ and writer_ stay unset, which
    // flush_pending and the destructor both allow for.
    s->logger_ = std::make_shared<SdkLogger>(std::move(filter), std::move(terminal));
    return s;
  }

  s->state_ = std::make_shared<SdkLoggerState>();
  auto [tx, rx] = bounded_queue<LogMessage>(kLogQueueCapacity);
  // This copy of the sender holds the queue open in addition to the one in the logger's sink, so
  // the destructor has to release both.
  s->flush_tx_ = tx;
  auto file = std::make_shared<FdOutput>(fd.value(), true);
  try {
    // The lambda is mutable because it moves its captures on; the receiver then belongs to the
    // writer thread alone.
    s->writer_ = std::thread([rx = std::move(rx), file, terminal, state = s->state_]() mutable {
      kivo::rt::set_current_thread_name("kivo-log-writer");
      run_log_writer(std::move(rx), std::move(file), std::move(terminal), std::move(state));
    });
  } catch (const std::system_error& e) {
    terminal->write(
        fmt::format("kivo-sdk: log writer thread failed to start ({}); SDK logging is disabled\n", e.what()));
    terminal->flush();
  }
  s->logger_ = std::make_shared<SdkLogger>(std::move(filter), SdkLogSink(std::move(tx), s->state_));
  return s;
}

SdkLogSession::~SdkLogSession() {
  // Read before the reset below: a count of 1 means that only this session holds the logger.
  const bool sole_user = logger_.use_count() <= 1;
  logger_.reset();
  // The writer returns when the queue closes, so both senders must go before the join, or the join
  // would wait for ever.
  flush_tx_.reset();
  if (writer_.joinable()) {
    if (sole_user) {
      // Safe to wait here only as sole user: another holder of the logger would keep a sender, and
      // with it the queue, alive.
      writer_.join();
    } else {
      writer_.detach();  // it ends when the last user lets the logger go
    }
  }
}

bool SdkLogSession::flush_pending(std::chrono::milliseconds limit) {
  // There is no queue in terminal mode, where write flushes each line itself.
  if (!flush_tx_) return false;
  return flush_queue(flush_tx_, limit, std::chrono::milliseconds(1));
}

}  // namespace kivo_sdk::log

namespace kivo_sdk::sdk_logger {

namespace {

struct ProcessLog {
  std::mutex m;
  bool initialised = false;
  kivo_sdk::log::SdkLogSession* session = nullptr;  // never destroyed
  std::vector<std::function<void()>> extra_flushes;
};

// Allocated once and not freed, so code that runs during static destruction at exit can still use
// it.
ProcessLog& process_log() {
  static ProcessLog* p = new ProcessLog;
  return *p;
}

}  // namespace

void init(unsigned level) {
  using namespace kivo_sdk::log;
  auto& p = process_log();
  std::lock_guard lk(p.m);
  if (p.initialised) return;
  // Set before the work starts, so init runs once per process, even when it ends early because
  // another logger is installed.
  p.initialised = true;

  SdkLogConfig config;
  config.log_dir = log_directory();
  // Levels above 5 count as 5; an init(9) behaves like init(5).
  config.level = level > 5 ? 5 : level;
  if (const char* v = std::getenv(kLogFilterEnv)) config.filter_directives = std::string(v);
  auto session = SdkLogSession::start(std::move(config));
  // Returning destroys the local session, whose destructor closes the queue and joins the writer
  // thread if there is one.
  if (kivo::log::sink()) return;  // another logger is installed; this one goes away
  kivo::log::set_sink(session->logger());
  kivo::log::set_max_level(session->logger()->filter().max_level());
  // Given up by the unique_ptr on purpose: the session stays alive until the process ends, so
  // flush_pending can use the pointer after releasing the lock.
  p.session = session.release();
  if (p.session->file_mode()) {
    clean_log_dir(log_directory(), {"sdk_", "device_"});
    KIVO_INFO(kTarget, "SDK log file: {}", p.session->file_path().string());
  }
  constexpr std::string_view commit = KIVO_SDK_GIT_COMMIT;
  // Shortens a full commit hash to 8 characters; the 7 characters of "unknown" pass through whole.
  KIVO_INFO(kTarget, "Kivo SDK 2026.10.26 ({})", commit.substr(0, 8));
}

void flush_pending() {
  auto& p = process_log();
  kivo_sdk::log::SdkLogSession* session;
  std::vector<std::function<void()>> extra;
  {
    std::lock_guard lk(p.m);
    session = p.session;
    // Copied so that the callbacks run without the lock; one that calls add_shutdown_flush would
    // otherwise deadlock on the mutex.
    extra = p.extra_flushes;
  }
  // Waits at most one second for the writer, then the extra flushes run whatever the outcome.
  if (session) session->flush_pending(std::chrono::seconds(1));
  for (auto& f : extra) f();
}

void add_shutdown_flush(std::function<void()> flush) {
  auto& p = process_log();
  std::lock_guard lk(p.m);
  p.extra_flushes.push_back(std::move(flush));
}

}  // namespace kivo_sdk::sdk_logger
