// The two threads that close the writer's chunks: "mcap-compress"
// compresses a filled chunk while "mcap-write" writes out the one before it
// and the caller fills the next. A chunk lives in one of the writer's
// slots; a slot goes from the caller to compression, to writing and back
// to the caller, and every stage takes slots in the order they were handed
// over, so chunks reach the sink in the order they were filled.
//
// Whatever a stage touches of a slot belongs to that stage from the moment
// it takes the slot until it passes it on; what the write stage touches
// besides (the output) belongs to it until wait_idle() returns. The mutex
// orders the hand-overs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kivo_core/result.hpp"
#include "kivo_mcap/error.hpp"

namespace kivo_mcap::detail {

class ChunkPipeline {
 public:
  static constexpr const char* kCompressThreadName = "mcap-compress";
  static constexpr const char* kWriteThreadName = "mcap-write";

  using Stage = std::function<void(std::size_t slot)>;

  // Starts both threads over slots 0..slots-1, all free for the caller.
  static kivo::Result<std::unique_ptr<ChunkPipeline>, McapError> start(std::size_t slots, Stage compress, Stage write);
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
  ChunkPipeline(std::size_t slots, Stage compress, Stage write);
  // One stage's thread: takes slots from `from` in order, runs `stage` on
  // each and puts it on `to`; ends once stopping and nothing is left for it.
  void run(const char* name, std::deque<std::size_t>& from, std::deque<std::size_t>& to, bool& busy, const Stage& stage,
           const std::function<bool()>& upstream_idle);

  Stage compress_;
  Stage write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<std::size_t> to_compress_;
  std::deque<std::size_t> to_write_;
  bool compressing_ = false;
  bool writing_ = false;
  std::size_t in_flight_ = 0;  // handed over, not yet free again
  bool stopping_ = false;
  std::thread compress_thread_;
  std::thread write_thread_;
};

}  // namespace kivo_mcap::detail
