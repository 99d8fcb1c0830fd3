// The threads that close the writer's chunks: two "mcap-compress" threads
// compress filled chunks, each its own, while "mcap-write" writes out the
// ones compressed before and the caller fills the next. A chunk lives in one
// of the writer's slots; a slot goes from the caller to compression, to
// writing and back to the caller. Compression takes slots in the order they
// were handed over and may finish them in any order; writing takes them in
// the order they were handed over, so chunks reach the sink in the order
// they were filled.
//
// Whatever a stage touches of a slot belongs to that stage from the moment
// it takes the slot until it passes it on; what the write stage touches
// besides (the output) belongs to it until wait_idle() returns, and what a
// compression thread touches besides (its compressor) is its own by its
// index. The mutex orders the hand-overs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"

namespace kivo_mcap::detail {

class ChunkPipeline {
 public:
  static constexpr const char* kCompressThreadName = "mcap-compress";
  static constexpr const char* kWriteThreadName = "mcap-write";
  static constexpr std::size_t kCompressThreads = 2;

  // Compresses a slot on compression thread `worker` (0..kCompressThreads-1).
  using CompressStage = std::function<void(std::size_t slot, std::size_t worker)>;
  using WriteStage = std::function<void(std::size_t slot)>;

  // Starts the threads over slots 0..slots-1, all free for the caller.
  static kivo::Result<std::unique_ptr<ChunkPipeline>, McapError> start(std::size_t slots, CompressStage compress,
                                                                       WriteStage write);
  // Lets every slot handed over go through both stages, then ends the
  // threads.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // A free slot, the caller's until submit(); waits until one is free.
  std::size_t acquire();
  // Hands a slot taken with acquire() on to compression.
  void submit(std::size_t slot);
  // Returns once every slot handed over is written.
  void wait_idle();

 private:
  ChunkPipeline(std::size_t slots, CompressStage compress, WriteStage write);
  // A compression thread: takes the next slot handed over, compresses it
  // and marks it compressed; ends once stopping and nothing is left to take.
  void compress_loop(std::size_t worker);
  // The write thread: writes the oldest slot handed over once it is
  // compressed and frees it; ends once stopping and every slot is written.
  void write_loop();

  CompressStage compress_;
  WriteStage write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<std::size_t> to_compress_;
  std::deque<std::size_t> to_write_;  // every slot handed over and not yet written, in order
  std::vector<bool> compressed_;      // per slot
  bool stopping_ = false;
  std::vector<std::thread> compress_threads_;
  std::thread write_thread_;
};

}  // namespace kivo_mcap::detail
