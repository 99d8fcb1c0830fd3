// Process-wide logging facade. Every log line of the SDK goes through here:
//
//   KIVO_INFO("kivo_sdk::device", "Connected to {} over {}", serial, transport);
//
// The level check at the call site is one relaxed atomic load; the message is
// formatted (fmt, checked at compile time) only when the level is enabled and
// a sink is installed. One sink is installed at a time; the file writer and
// the line format live with the sink, not here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kivo::log {

// Numbered as the C interface passes them (0 off ... 5 trace).
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;
// Numbers above 5 are capped at Trace.
Level level_from_number(unsigned number) noexcept;

struct Record {
  Level level;
  std::string_view target;   // e.g. "kivo_sdk::device"
  std::string_view message;  // already formatted
  std::chrono::system_clock::time_point time;
};

// Receives every enabled record, from any thread; must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
  // Whether a record of this level and target would be written; asked by call
  // sites that do extra work only for records that are kept.
  virtual bool enabled(Level, std::string_view /*target*/) const { return true; }
};

// Installs `sink` (nullptr: none), returning the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

namespace detail {
// max_level while a sink is installed, Off otherwise.
extern std::atomic<std::uint8_t> g_effective_level;
void dispatch(Level level, std::string_view target, std::string message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return level != Level::Off &&
         static_cast<std::uint8_t>(level) <= detail::g_effective_level.load(std::memory_order_relaxed);
}

// The level check, then the installed sink's verdict for the target.
bool enabled(Level level, std::string_view target);

// Formats and writes one record regardless of call-site macros (still filtered).
template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) detail::emit(level, target, format, std::forward<Args>(args)...);
}

// Installs `sink` (nullptr: none) at `level` for its lifetime, then restores
// the previous sink and level.
class ScopedSink {
 public:
  ScopedSink(std::shared_ptr<Sink> sink, Level level);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

// Sink that keeps every record in memory, for tests.
class CaptureSink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };

  void write(const Record& record) override;
  std::vector<Line> lines() const;
  // True when a record with this level and target has exactly this text.
  bool contains(Level level, std::string_view target, std::string_view message) const;
  // Number of records with this level and target whose text contains `part`.
  std::size_t count_containing(Level level, std::string_view target, std::string_view part) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

// Installs a CaptureSink at `level` for its lifetime, then restores the
// previous sink and level.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() noexcept { return *sink_; }
  const CaptureSink* operator->() const noexcept { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace kivo::log

// Call-site macros: the arguments are not evaluated when the level is off.
#define KIVO_LOG(level, target, ...)                                                        \
  do {                                                                                      \
    if (::kivo::log::enabled(level)) ::kivo::log::detail::emit(level, target, __VA_ARGS__); \
  } while (0)
#define KIVO_ERROR(target, ...) KIVO_LOG(::kivo::log::Level::Error, target, __VA_ARGS__)
#define KIVO_WARN(target, ...) KIVO_LOG(::kivo::log::Level::Warn, target, __VA_ARGS__)
#define KIVO_INFO(target, ...) KIVO_LOG(::kivo::log::Level::Info, target, __VA_ARGS__)
#define KIVO_DEBUG(target, ...) KIVO_LOG(::kivo::log::Level::Debug, target, __VA_ARGS__)
#define KIVO_TRACE(target, ...) KIVO_LOG(::kivo::log::Level::Trace, target, __VA_ARGS__)
