// Helpers of the messaging-layer tests: thread-safe collection of what callbacks
// receive, and waits with limits generous enough for a loaded machine.
#pragma once

#include <dirent.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo_zenoh/session.hpp"

namespace kivo::zenoh::testing {

using namespace std::chrono_literals;

// Long enough never to fire on a slow machine; tests wait for events, not for time.
inline constexpr auto kPatience = 10s;

template <class T>
class Collector {
 public:
  // Notifies under the lock: a waiter may destroy the collector as soon as it wakes.
  void add(T v) {
    std::lock_guard lk(m_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits until at least n items arrived; returns whether they did.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() const {
    std::lock_guard lk(m_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// A one-shot flag to wait on.
class Latch {
 public:
  void set() {
    std::lock_guard lk(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }
  bool is_set() const {
    std::lock_guard lk(m_);
    return set_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline std::string text(const Bytes& b) { return b.to_string(); }

// A configuration that keeps the session inside this process: no listening, no
// scouting (the defaults would link it to sessions of other test processes).
inline Config local_config(Config config = {}) {
  if (!config.insert_json5("listen/endpoints", "[]").ok() ||
      !config.insert_json5("scouting/multicast/enabled", "false").ok()) {
    throw std::runtime_error("cannot make a local configuration");
  }
  return config;
}

inline Session open_session(Config config = {}) {
  auto s = Session::open(local_config(std::move(config)));
  if (!s.ok()) throw std::runtime_error(s.error().message);
  return std::move(s).value();
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

inline std::string current_thread_name() {
  std::ifstream in("/proc/thread-self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (auto* e = readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline std::size_t count_threads(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t == name;
  return n;
}

// Waits (bounded) until `n` threads carry `name`; returns the count seen last.
// A session closed from its own callback thread lets that thread end by itself,
// shortly after the callback returns.
inline std::size_t settle_threads(const std::string& name, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::size_t seen = count_threads(name);
  while (seen != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    seen = count_threads(name);
  }
  return seen;
}

// Every sample put before this call has reached `session`'s callbacks once it
// returns true: samples to one session are delivered in order on its thread.
inline bool flush(const Session& from, const Session& to) {
  static std::atomic<int> counter{0};
  std::string key = "test/flush/" + std::to_string(counter++);
  Latch got;
  auto sub = to.declare_subscriber(key, [&](const Sample&) { got.set(); });
  if (!sub.ok()) return false;
  if (!from.put(key, Bytes{}).ok()) return false;
  return got.wait();
}

}  // namespace kivo::zenoh::testing
