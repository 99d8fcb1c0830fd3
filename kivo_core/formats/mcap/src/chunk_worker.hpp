// The thread that closes the writer's chunks ("mcap-compress"): while it
// checksums, compresses and writes out one chunk, the caller fills the next.
// One chunk at a time: the caller hands a chunk over only once the one before
// is done, so chunks reach the sink in the order they were filled.
//
// Whatever the job touches belongs to the worker from hand_over() until
// wait_idle() returns; the mutex orders the two sides' accesses.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"

namespace kivo_mcap::detail {

class ChunkWorker {
 public:
  static constexpr const char* kThreadName = "mcap-compress";

  // Starts the thread, which runs `close_chunk` once per hand_over().
  static kivo::Result<std::unique_ptr<ChunkWorker>, McapError> start(std::function<void()> close_chunk);
  // Lets the chunk in flight finish, then ends the thread.
  ~ChunkWorker();
  ChunkWorker(const ChunkWorker&) = delete;
  ChunkWorker& operator=(const ChunkWorker&) = delete;

  // Starts the job; the worker must be idle.
  void hand_over();
  // Returns once no job is in flight.
  void wait_idle();

 private:
  explicit ChunkWorker(std::function<void()> close_chunk);
  void run();

  std::function<void()> close_chunk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivo_mcap::detail
