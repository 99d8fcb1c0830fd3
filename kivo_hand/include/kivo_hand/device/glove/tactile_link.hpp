// TactileLink: the running link to one tactile glove over its transport.
// The thread "kivo_glove_rx" reads the byte stream, resynchronises on frame
// starts, hands each response to the request waiting for its command and
// sequence number, and queues data frames while streaming is on (frames with
// a bad CRC are only counted). One request runs at a time; a response with a
// bad CRC (or a glove reporting BadCrc) is retried once with a new sequence
// number within the same deadline. A failed read ends the thread and marks
// the connection lost for good. Releasing the link closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hand/device/glove/tactile_frame_queue.hpp"
#include "kivo_hand/error/hand_error.hpp"
#include "kivo_hand/frame/tactile_frame.hpp"
#include "kivo_hand/transport/hand_transport.hpp"

namespace kivo_hand {

class TactileLink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kReadTimeout{100};
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kAccumulateCapacity = 2 * kTactileDataFrameSize;

  // Starts the receive thread; throws std::system_error when it cannot, as
  // std::thread does.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Starts "kivo_glove_rx" over `transport`, queueing into `queue` and
  // marking `connection_lost` when a read fails. A thread that cannot start
  // fails with HandError::Internal.
  static kivo::Result<std::unique_ptr<TactileLink>, HandError> start(std::shared_ptr<HandTransport> transport,
                                                                     std::shared_ptr<TactileFrameQueue> queue,
                                                                     std::shared_ptr<std::atomic<bool>> connection_lost,
                                                                     const ThreadStarter& start_thread = {});

  ~TactileLink();
  TactileLink(const TactileLink&) = delete;
  TactileLink& operator=(const TactileLink&) = delete;

  // Sets the closed flag, wakes a waiting request and joins the receive
  // thread (at most one read time-out). Closing twice does nothing more.
  void close();

  // The response payload of `command`, within `timeout`.
  kivo::Result<std::vector<std::uint8_t>, HandError> request(std::uint16_t command,
                                                             std::span<const std::uint8_t> payload,
                                                             std::chrono::milliseconds timeout);

  void set_streaming(bool on) noexcept { state_->streaming.store(on); }
  bool streaming() const noexcept { return state_->streaming.load(); }
  // Data frames dropped for a bad CRC.
  std::uint32_t crc_failures() const noexcept { return state_->crc_failures.load(); }

 private:
  enum class SlotState : std::uint8_t { Idle, Waiting, Answered };
  struct State {
    std::shared_ptr<HandTransport> transport;
    std::shared_ptr<TactileFrameQueue> queue;
    std::shared_ptr<std::atomic<bool>> connection_lost;
    std::mutex slot_mutex;
    std::condition_variable slot_cv;
    SlotState slot = SlotState::Idle;
    std::uint16_t slot_command = 0;
    std::uint16_t slot_sequence = 0;
    std::optional<TactileResponse> answer;
    std::atomic<std::uint16_t> sequence{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> streaming{false};
    std::atomic<std::uint32_t> crc_failures{0};
  };

  explicit TactileLink(std::shared_ptr<State> state) : state_(std::move(state)) {}

  kivo::Result<std::vector<std::uint8_t>, HandError> request_once(std::uint16_t command,
                                                                  std::span<const std::uint8_t> payload,
                                                                  Clock::time_point deadline);
  static void rx_loop(State& s);
  static void on_response(State& s, std::span<const std::uint8_t> bytes);
  static void on_data(State& s, std::span<const std::uint8_t> bytes);

  std::shared_ptr<State> state_;
  std::mutex request_mutex_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace kivo_hand
