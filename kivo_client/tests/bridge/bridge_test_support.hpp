// A device emulator on loopback behind a native client device, a bridge on a
// Zenoh session of this process, and a second session of this process that
// plays the other process. Neither session listens or scouts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_client/bridge/device_bridge.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/wait.hpp"
#include "kivo_zenoh/session.hpp"
#include "manager/device_fixture.hpp"

namespace kivo_client::testing {

// Three resources on the root node: a readable value, a set-only value and one stream.
inline constexpr const char* kBridgeProfile = R"({
  "name": "bridge", "serial_number": "BR.01", "model": "bridge test", "device_type": 254,
  "firmware": "2.1.0",
  "resources": [
    {"path": "value", "access": ["get", "set"], "schema_id": "0x0003", "value": 42},
    {"path": "write_only", "access": ["set"], "schema_id": "0x0003"},
    {"path": "stream", "access": ["sub"], "schema_id": "0x0000",
     "stream": {"rate_hz": 100, "payload_size": 200, "pattern": "counter"}}
  ]})";

inline constexpr const char* kBridgePrefix = "kivo/BR_01/";

inline kivo::zenoh::Session local_session() {
  kivo::zenoh::Config config;
  if (!config.insert_json5("listen/endpoints", "[]").ok() ||
      !config.insert_json5("scouting/multicast/enabled", "false").ok()) {
    throw std::runtime_error("cannot make a local configuration");
  }
  auto s = kivo::zenoh::Session::open(std::move(config));
  if (!s.ok()) throw std::runtime_error(s.error().message);
  return std::move(s).value();
}

inline kivo::rt::Runtime test_runtime() {
  auto r = kivo::rt::Runtime::multi_thread({.thread_name = "bridge-test", .worker_threads = 2});
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

inline kivo::rt::Task<void> join(kivo::rt::JoinHandle<void> handle) {
  auto ended = co_await handle;
  (void)ended;
}

template <class T>
kivo::rt::Task<T> join_value(kivo::rt::JoinHandle<T> handle) {
  auto ended = co_await handle;
  if (!ended.ok()) throw std::runtime_error("the task did not finish: " + ended.error().message);
  co_return std::move(ended).value();
}

// One answer of a query as text: "ok:<payload>" or "err:<text>".
using Answers = std::vector<std::string>;

// Every answer of a get (the reply stream's end included).
inline Answers collect(kivo::zenoh::Receiver<kivo::zenoh::Reply> replies,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Answers out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!replies.closed()) {
    auto r = replies.recv_until(deadline);
    if (!r) {
      if (std::chrono::steady_clock::now() >= deadline) {
        out.push_back("no end");
        break;
      }
      continue;
    }
    out.push_back(r->is_ok() ? "ok:" + r->ok().payload.to_string() : "err:" + r->err().payload.to_string());
  }
  return out;
}

// Returns once every callback that `session` had queued when called has run:
// a session's callbacks run one at a time in the order of their events, so
// those come before the callback of a put to a subscriber of its own. False
// when that callback did not come within the wait.
inline bool queued_callbacks_ran(const kivo::zenoh::Session& session) {
  constexpr const char* kKey = "kivo_test/queued_callbacks_ran";
  std::atomic<bool> ran{false};
  auto marker = session.declare_subscriber(kKey, [&ran](const kivo::zenoh::Sample&) { ran = true; });
  if (!marker.ok() || !session.put(kKey, kivo::zenoh::Bytes::from_string("")).ok()) return false;
  return kivo_testing::wait_until([&ran] { return ran.load(); });
}

class BridgeFixture : public ::testing::Test {
 protected:
  void start_device(const char* profile = kBridgeProfile, device::ConnectOptions connect = test_options()) {
    dev_ = connect_emulated(profile_options(profile), true, connect);
    ASSERT_TRUE(dev_);
  }
  // Starts the bridge as its owner does.
  void start_bridge() {
    auto started = rt_.block_on(bridge::DeviceBridge::spawn_on(dev_.device, bridge_session_));
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(started.value().ok()) << started.value().error();
    bridge_.emplace(std::move(started).value().value());
  }
  void stop_bridge() {
    if (!bridge_) return;
    bridge_->shutdown.stop();
    auto ended = rt_.block_on(join(std::move(bridge_->task)));
    EXPECT_TRUE(ended.ok());
    bridge_.reset();
  }
  void TearDown() override {
    stop_bridge();
    (void)remote_.close();
    (void)bridge_session_->close();
  }

  // A get from the other session; its replies arrive on the receiver.
  kivo::zenoh::Receiver<kivo::zenoh::Reply> query(const std::string& selector,
                                                  std::optional<std::string> payload = std::nullopt) {
    kivo::zenoh::GetOptions options;
    options.timeout = std::chrono::seconds(30);
    if (payload) options.payload = kivo::zenoh::Bytes::from_string(*payload);
    auto r = remote_.get(selector, options);
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return std::move(r).value();
  }
  Answers ask(const std::string& selector, std::optional<std::string> payload = std::nullopt) {
    return collect(query(selector, std::move(payload)));
  }

  kivo::rt::Runtime rt_ = test_runtime();
  EmulatedDevice dev_;
  bridge::SharedSession bridge_session_ = std::make_shared<kivo::zenoh::Session>(local_session());
  kivo::zenoh::Session remote_ = local_session();
  std::optional<bridge::DeviceBridge> bridge_;
};

}  // namespace kivo_client::testing
