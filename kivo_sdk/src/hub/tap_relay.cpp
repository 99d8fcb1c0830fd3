// The relay on the sending thread: its state, the tap's two calls and the
// ways it ends.
#include "kivo_sdk/hub/tap_relay.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kivo_sdk::hub {

// The tap's calls hold the state and the state holds the tapped receiver,
// which holds the tap: the receiver's destruction (end_tap) breaks that
// loop.
struct TapRelay::State {
  std::mutex m;  // guards `input`
  std::optional<kivo_client::stream::StreamReceiver> input;
  std::mutex calls_m;  // guards `step` and `on_close` once the relay runs
  Step step;
  std::function<void()> on_close;
  std::atomic<bool> finished{false};
  // The thread inside start() while it makes the tap (which may close it at
  // once): start() ends that tap itself.
  std::atomic<std::thread::id> starting{};
  kivo::rt::Handle runtime;

  explicit State(kivo::rt::Handle rt) : runtime(std::move(rt)) {}

  // The tap leaves the channel (no step runs once it has), then the step
  // and the close let go of what they hold.
  void end_tap() {
    std::optional<kivo_client::stream::StreamReceiver> gone;
    {
      std::lock_guard lk(m);
      gone = std::move(input);
      input.reset();
    }
    gone.reset();
    release_calls();
  }

  void release_calls() {
    Step gone_step;
    std::function<void()> gone_close;
    std::lock_guard lk(calls_m);
    gone_step = std::exchange(step, nullptr);
    gone_close = std::exchange(on_close, nullptr);
  }

  std::function<void()> take_close() {
    std::lock_guard lk(calls_m);
    return std::exchange(on_close, nullptr);
  }
};

kivo::rt::Task<void> TapRelay::end_tap_later(std::shared_ptr<State> s) {
  s->end_tap();
  co_return;
}

TapRelay TapRelay::start(kivo_client::stream::StreamReceiver input, Step step, std::function<void()> on_close,
                         kivo::rt::Handle runtime) {
  auto s = std::make_shared<State>(std::move(runtime));
  s->step = std::move(step);
  s->on_close = std::move(on_close);
  std::unique_lock lk(s->m);
  s->starting.store(std::this_thread::get_id());
  auto& tapped = s->input.emplace(std::move(input));
  tapped.tap(
      [s](const kivo_client::stream::SharedBytes& message) {
        if (s->finished.load(std::memory_order_acquire)) return;
        if (s->step(message) == Next::Continue) return;
        // Under the channel's lock: the tap leaves it from the runtime.
        s->finished.store(true, std::memory_order_release);
        s->runtime.spawn(end_tap_later(s));
      },
      [s] {
        s->finished.store(true, std::memory_order_release);
        if (auto close = s->take_close()) close();
        // No lock of the channel is held now and no step runs again.
        if (s->starting.load() != std::this_thread::get_id()) s->end_tap();
      });
  s->starting.store(std::thread::id{});
  if (s->finished.load(std::memory_order_acquire)) {
    // Closed (or stopped) while the tap was made: no step runs again.
    auto gone = std::move(s->input);
    s->input.reset();
    lk.unlock();
    gone.reset();
    s->release_calls();
  }
  return TapRelay(std::move(s));
}

bool TapRelay::is_finished() const noexcept { return !s_ || s_->finished.load(std::memory_order_acquire); }

void TapRelay::abort() const {
  if (!s_) return;
  s_->finished.store(true, std::memory_order_release);
  s_->end_tap();
}

}  // namespace kivo_sdk::hub
