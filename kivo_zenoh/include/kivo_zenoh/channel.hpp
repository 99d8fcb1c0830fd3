// Receiver<T>: the reading end of an unbounded FIFO that the layer fills from
// its own threads without ever waiting (samples of a subscriber, replies of a
// get). The FIFO closes when its producer is gone: the subscriber undeclared,
// the get finished, or the session closed; a reader then drains what is left
// and gets nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo::zenoh {

namespace detail {
template <class T>
struct Fifo {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  bool closed = false;

  void push(T item) {
    {
      std::lock_guard lk(m);
      if (closed) return;
      items.push_back(std::move(item));
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(m);
      closed = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class Receiver {
 public:
  // A receiver that is closed and empty.
  Receiver() : fifo_(std::make_shared<detail::Fifo<T>>()) { fifo_->closed = true; }
  explicit Receiver(std::shared_ptr<detail::Fifo<T>> fifo) : fifo_(std::move(fifo)) {}

  // The next item; waits while the FIFO is empty and open. Nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(fifo_->m);
    fifo_->cv.wait(lk, [&] { return !fifo_->items.empty() || fifo_->closed; });
    return take();
  }
  // As recv, waiting at most until `deadline`; nothing on time-out (see closed()).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(fifo_->m);
    fifo_->cv.wait_until(lk, deadline, [&] { return !fifo_->items.empty() || fifo_->closed; });
    return take();
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    return recv_until(std::chrono::steady_clock::now() + limit);
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(fifo_->m);
    return take();
  }
  // Closed and drained: recv will never give anything again.
  bool closed() const {
    std::lock_guard lk(fifo_->m);
    return fifo_->closed && fifo_->items.empty();
  }

 private:
  std::optional<T> take() {
    if (fifo_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(fifo_->items.front()));
    fifo_->items.pop_front();
    return v;
  }

  std::shared_ptr<detail::Fifo<T>> fifo_;
};

}  // namespace kivo::zenoh
