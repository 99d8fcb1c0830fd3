/*
 * Routes log records to one process-wide sink, filtered by a maximum level. Sink and level sit
 * behind one mutex, and each change to either also refreshes an atomic that combines the two. Code
 * that calls into a sink first takes its own reference under the lock and releases the lock before
 * the call. The scoped classes install a sink and level and put the earlier pair back when
 * destroyed, so they must end in the reverse order of their creation.
 */
#include "kivo_rt/log.hpp"

#include <algorithm>

namespace kivo::log {

namespace detail {
std::atomic<std::uint8_t> g_effective_level{0};
}

namespace {

struct Logger {
  std::mutex m;
  std::shared_ptr<Sink> sink;
  Level max = Level::Info;

  // Call with m held, after changing sink or max. Without a sink it publishes 0 whatever max says.
  // Relaxed order is enough, since the atomic carries only a number and the sink itself is read
  // under m.
  void publish() {
    detail::g_effective_level.store(sink ? static_cast<std::uint8_t>(max) : 0, std::memory_order_relaxed);
  }
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: logging works during static teardown
  return *l;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// Numbers above 5 are clamped, so 9 gives the same level as 5.
Level level_from_number(unsigned number) noexcept { return static_cast<Level>(std::min(number, 5u)); }

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> s) {
  auto& l = logger();
  std::lock_guard lk(l.m);
  // The swap leaves the former sink in `s`, which goes back to the caller, so a replaced sink is
  // not destroyed under the lock.
  std::swap(l.sink, s);
  l.publish();
  return s;
}

std::shared_ptr<Sink> sink() {
  auto& l = logger();
  std::lock_guard lk(l.m);
  return l.sink;
}

void set_max_level(Level level) noexcept {
  auto& l = logger();
  std::lock_guard lk(l.m);
  l.max = level;
  l.publish();
}

Level max_level() noexcept {
  auto& l = logger();
  std::lock_guard lk(l.m);
  return l.max;
}

bool enabled(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  std::shared_ptr<Sink> s = sink();
  // The sink can be null here even though the level check passed: another thread may have removed
  // it in between.
  return s && s->enabled(level, target);
}

void detail::dispatch(Level level, std::string_view target, std::string message) {
  // The local reference keeps the sink alive if set_sink() replaces it during write().
  std::shared_ptr<Sink> s = sink();
  if (!s) return;
  try {
    s->write(Record{level, target, message, std::chrono::system_clock::now()});
  } catch (...) {
    // A failing sink loses the record; logging never throws into its caller.
  }
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lk(m_);
  lines_.push_back(Line{r.level, std::string(r.target), std::string(r.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lk(m_);
  return lines_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lk(m_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.level == level && l.target == target && l.message == message; });
}

std::size_t CaptureSink::count_containing(Level level, std::string_view target, std::string_view part) const {
  std::lock_guard lk(m_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
    return l.level == level && l.target == target && l.message.find(part) != std::string::npos;
  }));
}

void CaptureSink::clear() {
  std::lock_guard lk(m_);
  lines_.clear();
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink, Level level) : previous_level_(max_level()) {
  previous_ = set_sink(std::move(sink));
  set_max_level(level);
}

ScopedSink::~ScopedSink() {
  set_max_level(previous_level_);
  set_sink(std::move(previous_));
}

ScopedCapture::ScopedCapture(Level level) : sink_(std::make_shared<CaptureSink>()), previous_level_(max_level()) {
  previous_ = set_sink(sink_);
  set_max_level(level);
}

ScopedCapture::~ScopedCapture() {
  set_max_level(previous_level_);
  set_sink(std::move(previous_));
}

}  // namespace kivo::log
