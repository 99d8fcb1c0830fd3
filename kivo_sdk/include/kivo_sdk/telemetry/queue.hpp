// Events on their way to the queue directory. Emitting threads put finished
// events into an unbounded in-memory channel without waiting; the writer, on
// the telemetry thread "kivo-telemetry", gathers them and writes one queue
// file per batch: when 50 have gathered, at every 2-second tick, when a flush
// request comes, and when the channel closes or a stop request comes. Events that must reach the disk at
// once are written by the emitting thread itself (write_event_sync).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_sdk/telemetry/capture_event.hpp"

namespace kivo_sdk::telemetry::queue {

inline constexpr std::array<std::string_view, 4> kValidPlatSources{"sdk", "studio", "cli", "app"};
inline constexpr std::size_t kBatchEvents = 50;
// Above this many unwritten events, only the newest kBatchEvents are kept.
inline constexpr std::size_t kMaxHeldEvents = 250;
inline constexpr std::chrono::seconds kTickPeriod{2};
inline constexpr const char* kThreadName = "kivo-telemetry";

// The source unchanged when it is one of kValidPlatSources exactly, else
// "sdk" with a warning.
std::string validate_plat_source(std::string_view plat_source);

// home/.kivo/telemetry/{checked source}/queue; none when the home directory
// is unknown.
std::optional<std::filesystem::path> queue_dir(std::string_view plat_source);

// A request to write what the writer holds and end; `ack` is set after the
// write.
struct StopRequest {
  std::shared_ptr<std::promise<void>> ack;
};
// A request to write what the writer holds now and go on; `ack` is set
// after the write.
struct FlushRequest {
  std::shared_ptr<std::promise<void>> ack;
};
using QueueMessage = std::variant<CaptureEvent, StopRequest, FlushRequest>;

struct ChannelState;
struct EventReceiver;

// The sending side; copies share the channel, which closes when the last
// sender goes.
class EventSender {
 public:
  EventSender() = default;
  EventSender(const EventSender& o);
  EventSender& operator=(const EventSender& o);
  EventSender(EventSender&& o) noexcept = default;
  EventSender& operator=(EventSender&& o) noexcept;
  ~EventSender();

  // False when the receiver is gone (the event is dropped).
  bool send(CaptureEvent event) const;
  // Asks the writer to write its batch and end; the future is ready once it
  // has (or broken when the writer had already ended).
  std::future<void> stop() const;
  // Asks the writer to write its batch now, with every event sent before;
  // the future is ready once it has (or broken when the writer had ended).
  std::future<void> flush() const;
  // Makes the receiver look at its interval again (for intervals that change
  // their due time from outside).
  void wake() const;
  // Messages sent and not yet taken by the receiver.
  std::size_t pending() const;
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend std::pair<EventSender, EventReceiver> event_channel();
  explicit EventSender(std::shared_ptr<ChannelState> state);
  void release() noexcept;
  std::shared_ptr<ChannelState> state_;
};

struct EventReceiver {
  std::shared_ptr<ChannelState> state;
  EventReceiver() = default;
  explicit EventReceiver(std::shared_ptr<ChannelState> s) : state(std::move(s)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();
};

std::pair<EventSender, EventReceiver> event_channel();

// The writer's periodic tick, on the steady clock.
class Interval {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Interval() = default;
  // When the next tick falls due; Clock::time_point::max(): none will.
  virtual Clock::time_point due() const = 0;
  // Takes the tick that fell due; the next falls due one period after it, so
  // ticks missed while the writer was busy come one after another.
  virtual void consume() = 0;
};

// Ticks every `period`, the first at once.
class PeriodicInterval final : public Interval {
 public:
  explicit PeriodicInterval(std::chrono::milliseconds period);
  Clock::time_point due() const override { return next_; }
  void consume() override { next_ += period_; }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// Writes the whole batch as one queue file and empties it; on failure keeps
// it (cut to the newest kBatchEvents when it holds more than kMaxHeldEvents).
void write_events(const std::filesystem::path& dir, std::vector<CaptureEvent>& batch);

// Writes one event as a queue file on the calling thread; a failure is only
// logged.
void write_event_sync(const std::filesystem::path& dir, CaptureEvent event);

// The writer: runs until a stop request or the closing of the channel; a
// flush request has it write its batch at once.
void writer_task(EventReceiver receiver, const std::filesystem::path& dir, Interval& interval);

struct WorkerStart {
  std::promise<bool> ready;
  // Set as the telemetry thread ends, after the writer and the uploader.
  std::promise<void> ended;
  std::string project_key;
  std::string ingestion_host;
  bool key_is_empty = true;
  EventReceiver receiver;
  std::filesystem::path dir;
};

// The body of the telemetry thread: reports readiness, then runs the writer
// with a 2-second interval until it ends.
void run_worker(WorkerStart start);

}  // namespace kivo_sdk::telemetry::queue
