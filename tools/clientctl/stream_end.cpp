/*
 * Words the end of a subscription and disconnects a device once its presence is lost. The presence
 * callback only raises a flag in shared state; a waiting thread then disconnects, and destruction
 * raises a second flag to end that thread.
 */
#include "stream_end.hpp"

#include <fmt/format.h>

#include "kivo_client/manager/client_manager.hpp"

namespace clientctl {

using namespace kivo_client;

// The watch is asked first because its own disconnect, made after `gone` is set, can be what ended
// the stream.
std::string end_text(const stream::RawStream& stream, const AliveWatch* watch) {
  if (watch != nullptr && watch->gone()) return "device went away";
  if (auto reason = stream.end_reason()) return std::string(to_string(*reason));
  return ClientError(ClientError::Disconnected{}).to_string();
}

std::unique_ptr<AliveWatch> AliveWatch::start(const SharedDevice& device, std::string alias) {
  std::unique_ptr<AliveWatch> watch(new AliveWatch());
  auto state = watch->state_;
  auto declared = device->backend().watch_presence([state] { state->set(&State::gone); });
  if (!declared.ok()) {
    std::fprintf(stderr, "%s\n", fmt::format("cannot watch the device: {}", declared.error().to_string()).c_str());
    return nullptr;
  }
  if (!declared.value()) return nullptr;  // its transport announces no presence
  watch->presence_ = std::move(declared).value();
  watch->thread_ = std::thread([state, alias = std::move(alias)] {
    std::unique_lock lk(state->m);
    // The predicate also catches a flag raised before this thread began waiting.
    state->cv.wait(lk, [&] { return state->gone || state->stop; });
    if (state->stop) return;
    // Released so that gone() and set() need not wait for the disconnect.
    lk.unlock();
    (void)ClientManager::global().disconnect(alias, DisconnectReason::HeartbeatTimeout);
  });
  return watch;
}

void AliveWatch::State::set(bool State::*flag) {
  {
    std::lock_guard lk(m);
    this->*flag = true;
  }
  cv.notify_all();
}

bool AliveWatch::gone() const {
  std::lock_guard lk(state_->m);
  return state_->gone;
}

AliveWatch::~AliveWatch() {
  // Must precede the join: while the device stays present, nothing else wakes the thread.
  state_->set(&State::stop);
  if (thread_.joinable()) thread_.join();
  presence_.reset();
}

}  // namespace clientctl
