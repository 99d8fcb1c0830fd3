// A log output that keeps what it is given, and can hold its writer inside a
// write until the test lets it go.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "kivo_sdk/log/log_output.hpp"

namespace kivo_sdk::log::testing {

class FakeOutput final : public LogOutput {
 public:
  void write(std::string_view bytes) override {
    std::unique_lock lk(m_);
    if (stall_) {
      ++stalled_writes_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !stall_; });
    }
    pending_.append(bytes);
  }
  void flush() override {
    std::lock_guard lk(m_);
    flushed_.append(pending_);
    pending_.clear();
  }

  // Everything written and flushed so far.
  std::string flushed() const {
    std::lock_guard lk(m_);
    return flushed_;
  }
  void stall() {
    std::lock_guard lk(m_);
    stall_ = true;
  }
  void release() {
    {
      std::lock_guard lk(m_);
      stall_ = false;
    }
    cv_.notify_all();
  }
  // Number of writes that have been held so far.
  int stalled_writes() const {
    std::lock_guard lk(m_);
    return stalled_writes_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;
  std::string flushed_;
  bool stall_ = false;
  int stalled_writes_ = 0;
};

}  // namespace kivo_sdk::log::testing
