// A scripted EMF frame source for the collection and executor tests: frames
// and errors in a queue, each frame moving a stepped clock on by the frame
// period; an empty queue never delivers (so the pose deadline decides). It
// records the rates it was asked for.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/executors/calibrate/emf_source.hpp"

namespace kivo_sdk::executors::calibrate::testing {

class ScriptedEmfSource final : public EmfFrameSource {
 public:
  using Item = std::variant<EmfPoseArray, SdkError>;

  ScriptedEmfSource(std::shared_ptr<const execute::SteppedExecutorClock> clock, execute::ExecutorClock::Duration period)
      : clock_(std::move(clock)), period_(period) {}

  void push(EmfPoseArray frame) { items_.emplace_back(std::move(frame)); }
  void push_n(const EmfPoseArray& frame, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) push(frame);
  }
  void push_error(SdkError e) { items_.emplace_back(std::move(e)); }
  std::size_t remaining() const { return items_.size(); }
  void clear() { items_.clear(); }
  std::size_t delivered() const { return delivered_; }
  // A callback run when the queue runs empty (a test may queue more then).
  std::function<void(ScriptedEmfSource&)> on_empty;

  // set_rate answers: the first from the list for each call, then `ok`.
  std::deque<kivo::Result<std::uint16_t, SdkError>> rate_answers;
  std::vector<std::uint16_t> rates_asked;

  Next next() override { return Next(std::make_unique<ScriptedWait>(*this)); }
  kivo::Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) override {
    rates_asked.push_back(hz);
    if (rate_answers.empty()) return hz;
    auto r = std::move(rate_answers.front());
    rate_answers.pop_front();
    return r;
  }

 private:
  class ScriptedWait final : public Wait {
   public:
    explicit ScriptedWait(ScriptedEmfSource& s) : s_(&s) {}
    std::optional<Received> poll(kivo::rt::Context&) override {
      if (s_->items_.empty() && s_->on_empty) s_->on_empty(*s_);
      if (s_->items_.empty()) return std::nullopt;
      Item item = std::move(s_->items_.front());
      s_->items_.pop_front();
      if (auto* e = std::get_if<SdkError>(&item)) return Received(kivo::err(std::move(*e)));
      s_->clock_->advance(s_->period_);
      ++s_->delivered_;
      return Received(std::get<EmfPoseArray>(std::move(item)));
    }

   private:
    ScriptedEmfSource* s_;
  };

  std::shared_ptr<const execute::SteppedExecutorClock> clock_;
  execute::ExecutorClock::Duration period_;
  std::deque<Item> items_;
  std::size_t delivered_ = 0;
};

}  // namespace kivo_sdk::executors::calibrate::testing
