// Helpers of the message-actor tests: an in-memory transport, starting an
// actor on a runtime, request frames.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "kivo_client/frames.hpp"
#include "kivo_client/message/actor.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/wait.hpp"
#include "link_test_util.hpp"

namespace kivo_client::testing {

namespace rt = kivo::rt;
using message::ActorConfig;
using message::MessageActor;
using message::MessageActorHandle;
using message::SharedBytes;

// A transport whose peer is the test: frames put in `inbox` are received,
// sent frames are kept; either direction can be made to fail.
class FakeTransport final : public transport::Transport {
 public:
  struct State {
    std::mutex m;
    std::deque<Bytes> inbox;
    std::vector<Bytes> sent;
    std::vector<bool> by_caller;  // per sent frame: written through try_send
    std::optional<TransportError> send_error;
    std::optional<TransportError> recv_error;
    rt::Waker waker;
    std::size_t recv_polls = 0;
    // try_send writes only with `direct` (without it the transport is one
    // that cannot, as the serial one); `would_block` refuses as a full
    // socket does.
    bool direct = false;
    bool would_block = false;
    // Runs on the sending thread once a frame is recorded, outside the lock;
    // the write returns after it.
    std::function<void(const Bytes&)> on_send;
    // The actor's sends wait while set (send_held: one does).
    bool hold_sends = false;
    bool send_held = false;
    rt::Waker send_waker;
    bool writing = false;  // a try_send has not returned
    bool destroyed_while_writing = false;
  };

  explicit FakeTransport(std::shared_ptr<State> s) : s_(std::move(s)) { info_.address = "fake"; }
  ~FakeTransport() override {
    std::lock_guard lk(s_->m);
    if (s_->writing) s_->destroyed_while_writing = true;
  }
  const DiscoveredDevice& device_info() const noexcept override { return info_; }

  std::optional<transport::SendResult> try_send(std::span<const std::uint8_t> frame) override {
    std::function<void(const Bytes&)> hook;
    Bytes copy(frame.begin(), frame.end());
    {
      std::lock_guard lk(s_->m);
      if (!s_->direct || s_->would_block) return std::nullopt;
      if (s_->send_error) return transport::SendResult(kivo::err(*s_->send_error));
      s_->sent.push_back(copy);
      s_->by_caller.push_back(true);
      hook = s_->on_send;
      s_->writing = true;
    }
    if (hook) hook(copy);
    std::lock_guard lk(s_->m);
    s_->writing = false;
    return transport::SendResult(kivo::Unit{});
  }

  static void deliver(State& s, Bytes frame) {
    rt::Waker w;
    {
      std::lock_guard lk(s.m);
      s.inbox.push_back(std::move(frame));
      w = s.waker;
    }
    w.wake();
  }
  static void release_sends(State& s) {
    rt::Waker w;
    {
      std::lock_guard lk(s.m);
      s.hold_sends = false;
      w = s.send_waker;
    }
    w.wake();
  }
  static void fail_receive(State& s, TransportError e) {
    rt::Waker w;
    {
      std::lock_guard lk(s.m);
      s.recv_error = std::move(e);
      w = s.waker;
    }
    w.wake();
  }

 protected:
  std::optional<transport::RecvResult> poll_recv(rt::Context& cx, std::span<std::uint8_t> out, CallState&) override {
    std::lock_guard lk(s_->m);
    ++s_->recv_polls;
    if (s_->recv_error) return transport::RecvResult(kivo::err(*s_->recv_error));
    if (!s_->inbox.empty()) {
      Bytes f = std::move(s_->inbox.front());
      s_->inbox.pop_front();
      const std::size_t n = std::min(f.size(), out.size());
      std::copy_n(f.begin(), n, out.begin());
      return transport::RecvResult(n);
    }
    s_->waker = cx.waker();
    return std::nullopt;
  }
  std::optional<transport::SendResult> poll_send(rt::Context& cx, std::span<const std::uint8_t> frame,
                                                 CallState&) override {
    std::function<void(const Bytes&)> hook;
    Bytes copy(frame.begin(), frame.end());
    {
      std::lock_guard lk(s_->m);
      if (s_->hold_sends) {
        s_->send_held = true;
        s_->send_waker = cx.waker();
        return std::nullopt;
      }
      if (s_->send_error) return transport::SendResult(kivo::err(*s_->send_error));
      s_->sent.push_back(copy);
      s_->by_caller.push_back(false);
      hook = s_->on_send;
    }
    if (hook) hook(copy);
    return transport::SendResult(kivo::Unit{});
  }

 private:
  std::shared_ptr<State> s_;
  DiscoveredDevice info_;
};

inline rt::Task<MessageActorHandle> start_actor(std::unique_ptr<transport::Transport> t, ActorConfig config) {
  co_return MessageActor::spawn(std::move(t), config);
}

inline SharedBytes shared(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

using kivo_testing::wait_until;

// Short timings for the actor tests that do not check the default schedule.
inline ActorConfig short_config(std::uint64_t request_timeout_ms, std::uint32_t max_retries) {
  auto c = ActorConfig::for_connection(request_timeout_ms, max_retries);
  c.retry_check_interval_ms = 10;
  return c;
}

}  // namespace kivo_client::testing
