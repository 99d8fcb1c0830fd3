// A bounded many-producer, single-consumer queue between logging threads and
// a writer thread. Producers never wait: an item that does not fit is refused
// at once. The queue is closed for the consumer when every sender is gone, and
// for the producers when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace kivo_sdk::log {

enum class SendStatus : unsigned char { Sent, Full, Closed };
enum class RecvStatus : unsigned char { Item, Empty, Closed };

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

  // Items waiting now (a snapshot).
  std::size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->m);
    return s_->items.size();
  }

  // Offers `item` without waiting; on Full or Closed the item is left as it was.
  SendStatus try_send(T& item) {
    if (!s_) return SendStatus::Closed;
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive) return SendStatus::Closed;
      if (s_->items.size() >= s_->capacity) return SendStatus::Full;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& item) { return try_send(item); }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~QueueReceiver() { close(); }

  // Item, Empty, or Closed once every sender is gone and nothing is left.
  RecvStatus try_recv(T& out) {
    std::lock_guard lk(s_->m);
    return take_locked(out);
  }

  // Waits for an item; false once every sender is gone and nothing is left.
  bool recv(T& out) {
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take_locked(out) == RecvStatus::Item;
  }

 private:
  RecvStatus take_locked(T& out) {
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_alive = false;
    s_->items.clear();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace kivo_sdk::log
