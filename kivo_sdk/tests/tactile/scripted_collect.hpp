// A scripted glove for the tactile collection tests: its hand side, and the
// two topics as queues of messages and errors. The tactile topic opens only
// once the pose topic has handed over its whole queue and been asked again
// (so every pose is in place before the first tactile frame). A clock that
// moves only once both queues are drained lets a step's time run out right
// after the scripted frames (or once the step stopped its tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/tactile/collect.hpp"

namespace kivo_sdk::tactile::testing {

struct Drain {
  std::mutex m;
  std::condition_variable cv;
  bool pose_done = false;
  bool tactile_done = false;
  void mark(bool& flag) {
    {
      std::lock_guard l(m);
      flag = true;
    }
    cv.notify_all();
  }
  // A stream error stops the step: nothing more will be drained.
  void end() {
    {
      std::lock_guard l(m);
      pose_done = tactile_done = true;
    }
    cv.notify_all();
  }
  bool open() {
    std::lock_guard l(m);
    return pose_done;
  }
};

template <class T>
class ScriptedSource final : public MessageSource<T> {
 public:
  using Item = std::variant<T, SdkError>;
  ScriptedSource(std::deque<Item> items, std::shared_ptr<Drain> drain, bool is_pose)
      : items_(std::move(items)), drain_(std::move(drain)), is_pose_(is_pose) {}
  // A task that stopped drains no more.
  ~ScriptedSource() override { drain_->mark(is_pose_ ? drain_->pose_done : drain_->tactile_done); }
  typename MessageSource<T>::Next next() override {
    return typename MessageSource<T>::Next(std::make_unique<Wait>(*this));
  }

 private:
  class Wait final : public MessageSource<T>::Wait {
   public:
    explicit Wait(ScriptedSource& s) : s_(&s) {}
    std::optional<typename MessageSource<T>::Received> poll(kivo::rt::Context& cx) override {
      if (!s_->is_pose_ && !s_->drain_->open()) {
        cx.waker().wake();  // yield until the poses are in place
        return std::nullopt;
      }
      if (s_->items_.empty()) {
        s_->drain_->mark(s_->is_pose_ ? s_->drain_->pose_done : s_->drain_->tactile_done);
        return std::nullopt;  // nothing more: only the stop ends the wait
      }
      Item item = std::move(s_->items_.front());
      s_->items_.pop_front();
      if (auto* e = std::get_if<SdkError>(&item)) {
        s_->drain_->end();
        return typename MessageSource<T>::Received(kivo::err(std::move(*e)));
      }
      return typename MessageSource<T>::Received(std::get<T>(std::move(item)));
    }

   private:
    ScriptedSource* s_;
  };
  std::deque<Item> items_;
  std::shared_ptr<Drain> drain_;
  bool is_pose_;
};

class ScriptedGlove final : public CollectDevice {
 public:
  std::string sn = "GLOVE0001";
  kivo::Result<std::string, SdkError> side = std::string("left");
  std::deque<ScriptedSource<HandJointAngles>::Item> poses;
  std::deque<ScriptedSource<TactileFrame>::Item> frames;
  std::optional<SdkError> pose_subscribe_error;
  std::optional<SdkError> tactile_subscribe_error;
  std::shared_ptr<Drain> drain = std::make_shared<Drain>();

  std::string serial_number() const override { return sn; }
  kivo::Result<std::string, SdkError> hand_side() const override { return side; }
  kivo::Result<std::unique_ptr<MessageSource<HandJointAngles>>, SdkError> subscribe_pose() const override {
    if (pose_subscribe_error) return kivo::err(*pose_subscribe_error);
    return std::unique_ptr<MessageSource<HandJointAngles>>(
        std::make_unique<ScriptedSource<HandJointAngles>>(poses, drain, true));
  }
  kivo::Result<std::unique_ptr<MessageSource<TactileFrame>>, SdkError> subscribe_tactile() const override {
    if (tactile_subscribe_error) return kivo::err(*tactile_subscribe_error);
    return std::unique_ptr<MessageSource<TactileFrame>>(
        std::make_unique<ScriptedSource<TactileFrame>>(frames, drain, false));
  }
};

// Sleeps wait until both queues are drained (or a stream failed and stopped
// the step), then move the clock on.
class DrainClock final : public execute::ExecutorClock {
 public:
  explicit DrainClock(std::shared_ptr<Drain> drain) : drain_(std::move(drain)) {}
  Instant now() const override { return Instant{} + offset_.load(); }
  kivo::rt::Task<void> sleep(Duration d) const override {
    sleep_blocking(d);
    co_return;
  }
  void sleep_blocking(Duration d) const override {
    std::unique_lock l(drain_->m);
    // Bounded: a test whose queues never drain ends on its time instead of hanging.
    drain_->cv.wait_for(l, std::chrono::seconds(30), [&] { return drain_->pose_done && drain_->tactile_done; });
    offset_.store(offset_.load() + d);
  }

 private:
  std::shared_ptr<Drain> drain_;
  mutable std::atomic<Duration> offset_{Duration::zero()};
};

inline HandJointAngles pose_message(std::uint64_t timestamp_us, double base = 0.1, std::size_t fingers = 5) {
  HandJointAngles m;
  m.header.timestamp_us = timestamp_us;
  for (std::size_t f = 0; f < fingers; ++f) {
    kivo_core::schemas::FingerJointAngles a;
    for (std::size_t j = 0; j < 5; ++j) a.angles[j] = base + 0.01 * static_cast<double>(f * 5 + j);
    m.fingers.push_back(a);
  }
  return m;
}

inline TactileFrame tactile_frame(std::uint64_t timestamp_us, std::size_t taxels = 744, float scale = 1.0f) {
  TactileFrame f;
  f.header.timestamp_us = timestamp_us;
  f.data.resize(taxels);
  for (std::size_t k = 0; k < taxels; ++k) f.data[k] = scale * static_cast<float>(k % 13);
  return f;
}

}  // namespace kivo_sdk::tactile::testing
