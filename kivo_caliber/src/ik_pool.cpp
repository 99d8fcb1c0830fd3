/*
 * Runs indexed calls on a fixed set of threads and blocks the caller until its calls have
 * returned. Each run_each call queues a job on its own stack, and workers take one index at a time
 * from the job at the head. One mutex guards the queue and the job counters, but is released while
 * a call runs. Destruction lets queued work finish before joining.
 */
#include "kivo_caliber/ik_pool.hpp"

#include <pthread.h>

#include <system_error>

#include <fmt/format.h>

namespace kivo_caliber {

// One run_each call, on its caller's stack.
struct IkWorkerPool::Job {
  void (*fn)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;       // next index to hand out
  std::size_t remaining = 0;  // calls not yet returned
  std::exception_ptr failure;
  Job* after = nullptr;
};

kivo::Result<std::unique_ptr<IkWorkerPool>, std::string> IkWorkerPool::build(std::size_t threads,
                                                                             std::string_view name_prefix) {
  std::unique_ptr<IkWorkerPool> pool(new IkWorkerPool());
  try {
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
      const std::string name = fmt::format("{}{}", name_prefix, i).substr(0, 15);
      // The raw pointer stays valid when the unique_ptr is moved out, since the pool object itself
      // doesn't move.
      pool->threads_.emplace_back([p = pool.get()] { p->work(); });
      pthread_setname_np(pool->threads_.back().native_handle(), name.c_str());
    }
  } catch (const std::system_error& e) {
    return kivo::err(std::string(e.what()));  // the destructor stops the started workers
  }
  return pool;
}

IkWorkerPool::~IkWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to wait can't miss the change.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<std::string> IkWorkerPool::thread_names() const {
  std::vector<std::string> names;
  for (const std::thread& t : threads_) {
    char buf[16] = {};
    pthread_getname_np(const_cast<std::thread&>(t).native_handle(), buf, sizeof buf);
    names.emplace_back(buf);
  }
  return names;
}

void IkWorkerPool::run_each(std::size_t count, void (*job)(void*, std::size_t), void* context) {
  if (count == 0) return;
  Job j;
  j.fn = job;
  j.context = context;
  j.count = count;
  j.remaining = count;
  std::unique_lock lock(mutex_);
  if (tail_) {
    tail_->after = &j;
  } else {
    head_ = &j;
  }
  tail_ = &j;
  wake_.notify_all();
  // The job must not leave this stack frame while a worker may still touch it, so the wait is for
  // returned calls, not for handed-out indices.
  done_.wait(lock, [&] { return j.remaining == 0; });
  if (j.failure) std::rethrow_exception(j.failure);
}

void IkWorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || head_ != nullptr; });
    if (!head_) return;  // stopping with nothing left
    Job* j = head_;
    const std::size_t index = j->next++;
    // Once its last index is handed out, the job leaves the queue and the next job can start, even
    // while calls of this one are still running.
    if (j->next == j->count) {
      head_ = j->after;
      if (!head_) tail_ = nullptr;
    }
    lock.unlock();
    std::exception_ptr failure;
    try {
      j->fn(j->context, index);
    } catch (...) {
      // An exception escaping a thread would end the process, so it is carried to the caller
      // instead.
      failure = std::current_exception();
    }
    lock.lock();
    // The first failure recorded is kept; the remaining indices still run.
    if (failure && !j->failure) j->failure = failure;
    if (--j->remaining == 0) done_.notify_all();
  }
}

}  // namespace kivo_caliber
