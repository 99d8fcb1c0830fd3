/*
 * Runs slots through compression and writing on background threads, with one mutex and one
 * condition variable guarding the queues and flags. acquire() takes a slot from free_, submit()
 * queues it for both stages, compress_loop() marks it compressed, and write_loop() writes it and
 * puts it back in free_. The stages themselves run with the mutex released, so the caller and the
 * other threads can go on meanwhile.
 */
#include "chunk_pipeline.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace kivo_mcap::detail {

ChunkPipeline::ChunkPipeline(std::size_t slots, CompressStage compress, WriteStage write)
    : compress_(std::move(compress)), write_(std::move(write)), compressed_(slots, false) {
  for (std::size_t i = 0; i < slots; ++i) free_.push_back(i);
}

kivo::Result<std::unique_ptr<ChunkPipeline>, McapError> ChunkPipeline::start(std::size_t slots, CompressStage compress,
                                                                             WriteStage write) {
  std::unique_ptr<ChunkPipeline> p(new ChunkPipeline(slots, std::move(compress), std::move(write)));
  // The threads keep the object's plain address, which stays the same when the unique_ptr is moved
  // to the caller.
  ChunkPipeline* self = p.get();
  try {
    for (std::size_t w = 0; w < kCompressThreads; ++w) {
      p->compress_threads_.emplace_back([self, w] { self->compress_loop(w); });
    }
    p->write_thread_ = std::thread([self] { self->write_loop(); });
  } catch (const std::system_error& e) {
    // The destructor ends the threads that did start.
    return kivo::err(McapError::io("start the chunk compression threads", e.code().value()));
  }
  return p;
}

ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Threads wait on changed_ for different conditions, so every one is woken to test its own;
  // waking just one could pick a thread that has nothing to do.
  changed_.notify_all();
  for (auto& t : compress_threads_) t.join();
  // Not joinable when start() failed before the write thread was made.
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
    // Both queues get the slot under one lock, so they share the same order. If slots 0 and 1 are
    // submitted and 1 is compressed first, write_loop() still waits for compressed_[0].
    to_compress_.push_back(slot);
    to_write_.push_back(slot);
  }
  changed_.notify_all();
}

void ChunkPipeline::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return to_write_.empty(); });
}

void ChunkPipeline::compress_loop(std::size_t worker) {
  pthread_setname_np(pthread_self(), kCompressThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    // A slot handed over before the stop still goes through.
    changed_.wait(lock, [&] { return !to_compress_.empty() || stopping_; });
    if (to_compress_.empty()) return;
    const std::size_t slot = to_compress_.front();
    to_compress_.pop_front();
    lock.unlock();
    compress_(slot, worker);
    lock.lock();
    compressed_[slot] = true;
    changed_.notify_all();
  }
}

void ChunkPipeline::write_loop() {
  pthread_setname_np(pthread_self(), kWriteThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return (!to_write_.empty() && compressed_[to_write_.front()]) || (stopping_ && to_write_.empty());
    });
    if (to_write_.empty()) return;
    const std::size_t slot = to_write_.front();
    lock.unlock();
    write_(slot);
    lock.lock();
    // Taken off only now: wait_idle() returns once the write is done.
    to_write_.pop_front();
    // Cleared before the slot is free again; left set, the slot's next submit() would let it be
    // written before it is compressed.
    compressed_[slot] = false;
    free_.push_back(slot);
    changed_.notify_all();
  }
}

}  // namespace kivo_mcap::detail
