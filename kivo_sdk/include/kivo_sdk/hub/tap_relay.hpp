// A relay that runs on the thread that sends into its input channel: the
// input receiver becomes a tap of the channel, and each message is handed to
// the relay's step as it is sent, in order, under the channel's lock (so a
// step is brief and never uses its input channel). No thread wakes on the
// way; what the step sends on wakes its own receivers.
//
// The relay ends when its step asks to stop, when its input closes (its
// close function then runs once, after the last step), or when it is
// aborted. A relay that ends from its own step leaves the channel's list of
// taps by a task on `runtime`, since a tap cannot remove itself while it is
// being called. Dropping the handle leaves the relay running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::hub {

class TapRelay {
 public:
  enum class Next { Continue, Stop };
  using Step = std::function<Next(const kivo_client::stream::SharedBytes&)>;

  // Starts relaying the messages `input` has not read yet, then every
  // message sent. `on_close` (may be empty) runs when the input closes,
  // at once when it has already.
  static TapRelay start(kivo_client::stream::StreamReceiver input, Step step, std::function<void()> on_close,
                        kivo::rt::Handle runtime);

  TapRelay() = default;

  // True once the relay has ended (or for a handle of no relay): no step
  // runs after that.
  bool is_finished() const noexcept;
  // Ends the relay; when it returns, no step runs any more. Not from a step.
  void abort() const;

 private:
  struct State;
  // Leaves the channel's list of taps, on the relay's runtime.
  static kivo::rt::Task<void> end_tap_later(std::shared_ptr<State> s);
  explicit TapRelay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kivo_sdk::hub
