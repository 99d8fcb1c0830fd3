/*
 * Runs one stored job on a background thread, once per hand_over(). busy_ carries the whole
 * exchange: hand_over() sets it, run() clears it after the job, and wait_idle() waits for that;
 * the destructor sets stopping_ and joins.
 */
#include "chunk_worker.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace kivo_mcap::detail {

ChunkWorker::ChunkWorker(std::function<void()> close_chunk) : close_chunk_(std::move(close_chunk)) {}

kivo::Result<std::unique_ptr<ChunkWorker>, McapError> ChunkWorker::start(std::function<void()> close_chunk) {
  std::unique_ptr<ChunkWorker> w(new ChunkWorker(std::move(close_chunk)));
  try {
    w->thread_ = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return kivo::err(McapError::io("start the chunk compression thread", e.code().value()));
  }
  return w;
}

ChunkWorker::~ChunkWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChunkWorker::hand_over() {
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  changed_.notify_all();
}

void ChunkWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

void ChunkWorker::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return busy_ || stopping_; });
    // A chunk handed over before the stop is still written.
    if (!busy_) return;
    // The job runs without the mutex, so wait_idle() and the destructor can take it meanwhile;
    // busy_ stays true until the job has returned.
    lock.unlock();
    close_chunk_();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kivo_mcap::detail
