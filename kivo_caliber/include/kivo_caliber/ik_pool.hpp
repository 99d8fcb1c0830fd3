// The IK worker pool: a fixed number of named threads that run the fingers of
// one frame side by side. One pool serves the whole process; it is built on
// first use and shared by every IK solver.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

class IkWorkerPool {
 public:
  // `threads` workers named "{prefix}{index}" (at most 15 bytes). Fails with
  // the system's message when a thread cannot be started.
  static kivo::Result<std::unique_ptr<IkWorkerPool>, std::string> build(std::size_t threads,
                                                                        std::string_view name_prefix);
  ~IkWorkerPool();
  IkWorkerPool(const IkWorkerPool&) = delete;
  IkWorkerPool& operator=(const IkWorkerPool&) = delete;

  // Calls job(context, i) for every i below `count` on the workers and
  // returns when all have returned; an exception of a call is rethrown here.
  // Several callers may run jobs at once.
  void run_each(std::size_t count, void (*job)(void* context, std::size_t index), void* context);

  // Lambda form of run_each.
  template <class F>
  void for_each(std::size_t count, F& f) {
    run_each(
        count, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

  std::size_t size() const { return threads_.size(); }
  // The workers' thread names as the system reports them.
  std::vector<std::string> thread_names() const;

 private:
  struct Job;
  IkWorkerPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* head_ = nullptr;  // jobs with indices left to hand out, oldest first
  Job* tail_ = nullptr;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kivo_caliber
