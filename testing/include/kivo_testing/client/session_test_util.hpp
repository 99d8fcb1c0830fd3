// Helpers of the native-session, time-sync and stream tests: the device
// emulator with short timings, and a scripted UDP device for answers the
// emulator never gives (other protocol versions, odd bodies, wrong types).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo_client/device/connection.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/wait.hpp"

#include "kivo_testing/client/test_names.hpp"

namespace kivo_client::testing {

namespace proto = kivo_core::proto;
using Bytes = std::vector<std::uint8_t>;
using device::ConnectOptions;
using device::ProtocolConnection;

using kivo_testing::wait_until;

// Short timings: 100 ms per attempt, heartbeat every 200 ms, no automatic
// time sync.
inline ConnectOptions short_options() {
  ConnectOptions o;
  o.auto_time_sync_interval.reset();
  o.request_timeout = 400;
  o.max_retries = 3;
  o.heartbeat_interval_ms = 200;
  o.session_timeout_count = 3;
  return o;
}

inline kivo_devsim::Options emulator_options(const char* profile = "example") {
  kivo_devsim::Options o;
  auto p = kivo_devsim::find_profile(profile);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  if (p) o.profile = std::move(p).value();
  return o;
}

using kivo_testing::start_emulator;

// `task` run to completion on `runtime` from the calling (plain) thread.
template <class T>
T run_on(const kivo::rt::Handle& runtime, kivo::rt::Task<T> task) {
  auto r = runtime.block_on(std::move(task));
  EXPECT_TRUE(r.ok());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// ---- scripted device -----------------------------------------------------------------

// A response frame to `req`: type req + 1, the request's seq and session
// (unless `session_id` says otherwise), the status prefix (with `version`)
// and `body`.
inline Bytes answer(const proto::WireHeader& req, std::uint16_t status, const Bytes& body = {},
                    std::uint8_t version = 0x01, std::optional<std::uint8_t> type = std::nullopt,
                    std::optional<std::uint32_t> session_id = std::nullopt) {
  proto::WireFrame f(proto::WireHeader::make(type.value_or(static_cast<std::uint8_t>(req.msg_type + 1)),
                                             session_id.value_or(req.session_id), req.seq, req.node_id));
  Bytes payload{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8), version};
  payload.insert(payload.end(), body.begin(), body.end());
  EXPECT_TRUE(f.set_payload(payload));
  Bytes out(payload.size() + proto::kFrameOverhead);
  EXPECT_TRUE(f.encode(out));
  return out;
}

template <class T>
Bytes postcard(const T& body) {
  return kivo_core::codec::encode_postcard(body);
}

// A device on a loopback UDP socket whose answers come from a handler. The
// default answers make a connection succeed: DISCOVER, HELLO (session
// 0x00ABCDEF), TIME_SYNC with the host clock, and status 0 to everything else.
class ScriptedDevice {
 public:
  static constexpr std::uint32_t kSessionId = 0x00ABCDEF;
  // The frames to send back for one request; none falls back to the default.
  using Handler = std::function<std::optional<std::vector<Bytes>>(const proto::WireFrame&)>;

  explicit ScriptedDevice(Handler handler = {}) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedDevice() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<proto::WireHeader> received() const {
    std::lock_guard lk(m_);
    return received_;
  }
  std::size_t count(std::uint8_t msg_type) const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& h : received_) n += h.msg_type == msg_type ? 1 : 0;
    return n;
  }

  static std::vector<Bytes> default_answer(const proto::WireFrame& req) {
    const auto& h = req.header;
    switch (h.msg_type) {
      case proto::msg::kDiscover: {
        proto::DiscoverRespBody b{};
        b.model = 7;
        b.fw_version = {1, 2, 3};
        b.port = 9000;
        const std::string sn = "SCRIPTED";
        std::copy(sn.begin(), sn.end(), b.serial_number.begin());
        b.ip = {127, 0, 0, 1};
        return {answer(h, 0, postcard(b))};
      }
      case proto::msg::kHello:
        return {answer(h, 0, postcard(proto::HelloRespBody{kSessionId, 200, 3, 0}), 0x01, std::nullopt, kSessionId)};
      case proto::msg::kTimeSync: {
        auto req_body = proto::decode_body<proto::TimeSyncReqBody>(req.payload());
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        return {answer(h, 0, postcard(proto::TimeSyncRespBody{req_body ? req_body->t1_us : 0, now, now}))};
      }
      default: return {answer(h, 0)};
    }
  }

 private:
  void loop() {
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto f = proto::WireFrame::decode(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      if (!f) continue;
      {
        std::lock_guard lk(m_);
        received_.push_back(f->header);
      }
      std::optional<std::vector<Bytes>> out;
      if (handler_) out = handler_(*f);
      if (!out) out = default_answer(*f);
      for (const auto& b : *out) {
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<proto::WireHeader> received_;
};

}  // namespace kivo_client::testing

// The names the session tests share: the common ones, the emulator's and the
// connection's (`using namespace kivo_client::testing::session_names;`).
namespace kivo_client::testing::session_names {

using namespace names;
namespace sim = kivo_devsim;
using device::ProtocolConnection;
using kivo_testing::wait_until;

}  // namespace kivo_client::testing::session_names
