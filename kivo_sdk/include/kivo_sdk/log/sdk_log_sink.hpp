// The write target between the SDK logger and the log writer thread: each
// write is one formatted line, copied with the logging thread's routing mark
// into the SDK log queue without waiting. A line the queue refuses (full, or
// no writer any more) is lost and counted in `dropped_messages`, which the
// writer reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "kivo_sdk/log/bounded_queue.hpp"

namespace kivo_sdk::log {

inline constexpr std::size_t kLogQueueCapacity = 2048;

// One queued line and the routing mark it was written under
// (0 both outputs, 1 file only, 2 terminal only).
struct SdkLogEntry {
  std::string text;
  std::uint8_t route = 0;
};

// Asks the writer to acknowledge once every earlier message is written.
struct FlushRequest {
  std::promise<void> ack;
};

using LogMessage = std::variant<SdkLogEntry, FlushRequest>;
using LogSender = QueueSender<LogMessage>;
using LogReceiver = QueueReceiver<LogMessage>;

// State shared by the sinks and the writer thread.
struct SdkLoggerState {
  // Refused by the queue since the writer last reported them.
  std::atomic<std::uint64_t> dropped_messages{0};
  // Refused by the queue in the logger's life; never reset.
  std::atomic<std::uint64_t> dropped_total{0};
  // Lines the terminal did not take, in the logger's life (the file has them).
  std::atomic<std::uint64_t> console_dropped{0};
};

// The calling thread's routing mark: 0 while no record is being logged. The
// SDK logger sets it around each record it writes.
std::uint8_t routing_mark() noexcept;
void set_routing_mark(std::uint8_t mark) noexcept;

class SdkLogSink {
 public:
  SdkLogSink(LogSender tx, std::shared_ptr<SdkLoggerState> state) : tx_(std::move(tx)), state_(std::move(state)) {}

  // Queues the bytes as one line with the current routing mark; always
  // reports every byte as taken. Nothing is queued for zero bytes.
  std::size_t write(std::string_view bytes);
  // Writes the first non-empty slice as one write and returns its length.
  std::size_t write_vectored(std::span<const std::string_view> slices);
  static constexpr bool is_write_vectored() noexcept { return false; }
  // Does not wait for the writer.
  bool flush() noexcept { return true; }

  const std::shared_ptr<SdkLoggerState>& state() const noexcept { return state_; }

 private:
  LogSender tx_;
  std::shared_ptr<SdkLoggerState> state_;
};

// Offers a FlushRequest to `tx` until it is taken (sleeping `retry` while the
// queue is full), then waits for the acknowledgement, all until `limit` has
// passed. True when the acknowledgement came.
template <class Message>
bool flush_queue(QueueSender<Message>& tx, std::chrono::milliseconds limit, std::chrono::milliseconds retry) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  FlushRequest req;
  std::future<void> done = req.ack.get_future();
  Message msg{std::move(req)};
  for (;;) {
    switch (tx.try_send(msg)) {
      case SendStatus::Sent:
        if (done.wait_until(deadline) != std::future_status::ready) return false;
        try {
          done.get();  // a writer that ended without answering broke the promise
          return true;
        } catch (const std::future_error&) {
          return false;
        }
      case SendStatus::Closed: return false;
      case SendStatus::Full:
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(retry);
        break;
    }
  }
}

}  // namespace kivo_sdk::log
