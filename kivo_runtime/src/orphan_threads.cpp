/*
 * Keeps threads that nobody waits for and joins them once their done flag is set. add() collects
 * the ended ones while storing a new one, and exit handlers deal with the rest. Joins happen on
 * local vectors after the mutex is released, so a slow one does not block other callers.
 */
#include "orphan_threads.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include "kivo_rt/error_categories.hpp"

namespace kivo::rt::detail {

OrphanThreads& OrphanThreads::get() {
  static auto* threads = new OrphanThreads();  // never destroyed: the exit handlers use it
  return *threads;
}

void OrphanThreads::install_last_sweep() {
  std::lock_guard lk(m_);
  if (last_sweep_) return;
  // Created before the handler is registered, so that they are destroyed only after it has run.
  io::make_error_categories();
  last_sweep_ = std::atexit([] {
                  get().close();
                  get().join_all();
                }) == 0;
}

void OrphanThreads::add(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  std::vector<Entry> ended;
  {
    std::lock_guard lk(m_);
    if (closed_) {
      // Past the last sweep (a job the exit gave up waiting for ended
      // late): no one is left to join it.
      thread.detach();
      return;
    }
    // Running threads move to the front: done, running, done becomes running, done, done, and the
    // last two are joined below.
    auto it = std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); });
    std::move(it, threads_.end(), std::back_inserter(ended));
    threads_.erase(it, threads_.end());
    threads_.push_back({std::move(thread), std::move(done)});
    if (!exit_handler_) {
      io::make_error_categories();
      exit_handler_ = std::atexit([] { get().join_all(); }) == 0;
    }
  }
  for (auto& e : ended) e.thread.join();
}

void OrphanThreads::join_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lk(m_);
    all.swap(threads_);
  }
  for (auto& e : all) {
    // The limit starts anew for each thread, so three stuck ones can delay the exit by about 30
    // seconds.
    const auto give_up = std::chrono::steady_clock::now() + kExitJoinLimit;
    while (!e.done->load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (e.done->load()) e.thread.join();
    else e.thread.detach();
  }
}

void OrphanThreads::close() {
  std::lock_guard lk(m_);
  closed_ = true;
}

}  // namespace kivo::rt::detail
