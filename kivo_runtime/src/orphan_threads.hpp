// Threads that no runtime joins any more, joined once they have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::rt::detail {

// Threads no runtime waits for any more: shutdown threads of runtimes dropped
// without waiting for them, and helper workers retired after a blocking
// section (a runtime that lives until the process exits never joins those).
// Each is joined once it has ended: when the next one is handed over, or at
// the latest when the process exits, before the static objects its work uses
// (asio's error categories among them) are destroyed.
//
// Exit handlers run in the reverse order of their registration. The one
// registered with the first thread handed over joins early in the exit. A
// second one, registered when the first runtime is made, runs after the
// handlers of everything made with runtimes and joins what was handed over
// during the exit: a kept runtime's blocking job that ends only while the
// kept runtime stops can shut another runtime down in the background. One
// handed over after that is left running, as one that does not end in time.
class OrphanThreads {
 public:
  static OrphanThreads& get();

  void install_last_sweep();
  void add(std::thread thread, std::shared_ptr<std::atomic<bool>> done);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Waits for each thread a bounded time: one that cannot end (it would have
  // to join the thread calling exit) is left running.
  void join_all();
  void close();

  static constexpr auto kExitJoinLimit = std::chrono::seconds(10);
  std::mutex m_;
  std::vector<Entry> threads_;
  bool exit_handler_ = false;
  bool last_sweep_ = false;
  bool closed_ = false;  // the last sweep has begun
};

}  // namespace kivo::rt::detail
