// Thread starts that refuse the first `n` starts, as a system out of threads
// does, and make a thread for every later one.
#pragma once

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "frame/thread_starts.hpp"

namespace kivo_sdk_c::testing {

class RefusingThreadStarts : public ThreadStarts {
 public:
  explicit RefusingThreadStarts(int n) : left_(n) {}
  std::thread start(std::function<void()> main) override {
    if (left_.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(main));
  }

 private:
  std::atomic<int> left_;
};

}  // namespace kivo_sdk_c::testing
