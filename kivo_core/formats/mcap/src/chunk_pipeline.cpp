/*
 * Moves slot numbers round a ring of three queues: free_ to to_compress_ to to_write_ and back to
 * free_. acquire() and submit() are the caller's side, and run() is the shared loop of both
 * threads, told apart by the queues, busy flag and stage it is given. One mutex guards the queues,
 * flags and in_flight_, and one condition variable serves every wait.
 */
#include "chunk_pipeline.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace kivo_mcap::detail {

ChunkPipeline::ChunkPipeline(std::size_t slots, Stage compress, Stage write)
    : compress_(std::move(compress)), write_(std::move(write)) {
  for (std::size_t i = 0; i < slots; ++i) free_.push_back(i);
}

kivo::Result<std::unique_ptr<ChunkPipeline>, McapError> ChunkPipeline::start(std::size_t slots, Stage compress,
                                                                             Stage write) {
  std::unique_ptr<ChunkPipeline> p(new ChunkPipeline(slots, std::move(compress), std::move(write)));
  ChunkPipeline* self = p.get();
  try {
    p->compress_thread_ = std::thread([self] {
      self->run(kCompressThreadName, self->to_compress_, self->to_write_, self->compressing_, self->compress_,
                [] { return true; });
    });
    p->write_thread_ = std::thread([self] {
      // An empty to_write_ is not enough to stop on: a slot may still wait for compression or be
      // in it, so this thread outlives the compression stage's work.
      self->run(kWriteThreadName, self->to_write_, self->free_, self->writing_, self->write_,
                [self] { return self->to_compress_.empty() && !self->compressing_; });
    });
  } catch (const std::system_error& e) {
    // The destructor ends the thread that did start.
    return kivo::err(McapError::io("start the chunk compression threads", e.code().value()));
  }
  return p;
}

ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (compress_thread_.joinable()) compress_thread_.join();
  if (write_thread_.joinable()) write_thread_.join();
}

std::size_t ChunkPipeline::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty(); });
  const std::size_t slot = free_.front();
  free_.pop_front();
  return slot;
}

void ChunkPipeline::submit(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    to_compress_.push_back(slot);
    ++in_flight_;
  }
  changed_.notify_all();
}

void ChunkPipeline::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return in_flight_ == 0; });
}

void ChunkPipeline::run(const char* name, std::deque<std::size_t>& from, std::deque<std::size_t>& to, bool& busy,
                        const Stage& stage, const std::function<bool()>& upstream_idle) {
  pthread_setname_np(pthread_self(), name);
  std::unique_lock lock(mutex_);
  for (;;) {
    // A slot handed over before the stop still goes through.
    changed_.wait(lock, [&] { return !from.empty() || (stopping_ && upstream_idle()); });
    if (from.empty()) return;
    const std::size_t slot = from.front();
    from.pop_front();
    busy = true;
    // The stage runs unlocked, so the caller and the other stage can use the queues meanwhile;
    // `busy` stands for the slot while it is in no queue.
    lock.unlock();
    stage(slot);
    lock.lock();
    busy = false;
    to.push_back(slot);
    // Only the write stage puts slots on free_, so a slot counts as in flight through both stages.
    if (&to == &free_) --in_flight_;
    changed_.notify_all();
  }
}

}  // namespace kivo_mcap::detail
