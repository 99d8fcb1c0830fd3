// Opening sessions: the time limit, the shared session and the per-device
// session with its roles and fallbacks. Every test runs in a private network
// namespace (zenoh_test_support.hpp), so scouting and listening stay on its
// loopback interface.
#include <cstdlib>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "test_util.hpp"

namespace kivo_client {
namespace {

using kivo::log::Level;
using testing::closed_endpoint;
using testing::DevicePeer;
using ::testing::HasSubstr;
using testing::run;
using ::testing::StartsWith;
using testing::TcpListener;
namespace zn = kivo::zenoh;

using testing::protocol_text;

std::vector<std::string> warnings(const kivo::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.lines()) {
    if (l.level == Level::Warn && l.target == log_target::kZenohSession) out.push_back(l.message);
  }
  return out;
}

std::string scouting_warning(const ClientError& first) {
  return "cross-process device sharing is disabled: multicast scouting failed (" + first.to_string() +
         "), continuing without it. Set KIVO_ZENOH_SCOUTING_ADDRESS=<ip:port> to move scouting off the contended "
         "port and restore sharing; the device connection itself and explicitly configured endpoints are unaffected";
}

// Whether the session sees the alive token of the device.
bool sees_alive(const zn::Session& s, const std::string& sn) {
  auto rx = s.liveliness().get(zenoh_keys::alive(sn), zn::LivelinessGetOptions{std::chrono::seconds(5)});
  if (!rx.ok()) return false;
  while (auto reply = rx->recv()) {
    if (reply->is_ok()) return true;
  }
  return false;
}

TEST(OpenSessionWithTimeout, GivesUpAfterThreeSeconds) {
  KIVO_IN_PRIVATE_NETWORK();
  TcpListener silent(TcpListener::Mode::Hold);  // takes the connection and never answers on it
  zn::Config c;
  ASSERT_TRUE(c.insert_json5("connect/endpoints", zn::json5_quote_list(std::vector{silent.endpoint()})).ok());
  ASSERT_TRUE(c.insert_json5("transport/unicast/open_timeout", "4500").ok());  // the layer would wait longer
  auto rt = single_worker_runtime();
  ASSERT_TRUE(rt.ok());
  const auto start = std::chrono::steady_clock::now();
  auto opened = rt->block_on(open_session_with_timeout(std::move(c)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(protocol_text(opened->error()),
            "Zenoh session initialization timed out after 3s (possibly no multicast support in this environment)");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST(SharedSession, OpenedOnceForEveryCaller) {
  KIVO_IN_PRIVATE_NETWORK();
  EXPECT_EQ(shared_session_if_open(), nullptr);
  auto rt = kivo::rt::Runtime::multi_thread({.worker_threads = 2});
  ASSERT_TRUE(rt.ok());
  std::vector<kivo::rt::JoinHandle<kivo::Result<std::shared_ptr<zn::Session>, ClientError>>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(rt->spawn(open_zenoh_session()));
  std::set<zn::Session*> seen;
  for (auto& h : callers) {
    auto joined = kivo::rt::wait_blocking(h);
    ASSERT_TRUE(joined.ok() && joined->ok());
    auto r = std::move(*joined).value();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    seen.insert(r->get());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(shared_session_if_open().get(), *seen.begin());
  EXPECT_FALSE(shared_session_if_open()->is_closed());
}

// Another process owns the device (router role, alive token): a Probe open
// joins it, found by scouting or through the hint endpoint.
TEST(DeviceSession, ProbeAttachesToTheProcessThatSharesTheDevice) {
  KIVO_IN_PRIVATE_NETWORK();
  const std::string sn = "SN_SHARED";
  const std::string owner_listen = closed_endpoint();
  struct Case {
    const char* name;
    std::vector<std::string> owner_env;  // a scouting group the probe does not use: only the hint finds it
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"found by scouting", {}, std::nullopt},
      {"found through the hint", {"KIVO_ZENOH_SCOUTING_ADDRESS=224.0.0.224:7999"}, owner_listen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener device(TcpListener::Mode::Drop);
    DevicePeer owner(
        {"--sn", sn, "--listen", owner_listen, "--connect", device.endpoint(), "--accept-attach", "--alive"},
        c.owner_env);
    ASSERT_EQ(owner.first_line(), "ready client_attach=0");

    DeviceSessionRequest req;
    req.endpoint_hint = c.hint;
    req.listen = "tcp/0.0.0.0:0";
    req.connect_endpoints = {device.endpoint()};
    req.sn_key = sn;
    req.mode = AttachMode::Probe;
    req.accept_client_attach = true;
    kivo::log::ScopedCapture capture(Level::Trace);
    auto opened = run(open_device_session(req));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_TRUE(opened->client_attach);
    EXPECT_TRUE(sees_alive(opened->session, sn));
    EXPECT_TRUE(warnings(capture.sink()).empty());
    (void)opened->session.close();
    EXPECT_EQ(owner.quit(), 0);
  }
}

// With nobody sharing the device, the probe gives up silently and the router
// role follows: it connects to the device endpoint and can be attached to.
TEST(DeviceSession, ProbeWithoutOwnerTakesTheRouterRole) {
  KIVO_IN_PRIVATE_NETWORK();
  TcpListener device(TcpListener::Mode::Drop);
  DeviceSessionRequest req;
  req.listen = closed_endpoint();
  req.connect_endpoints = {device.endpoint()};
  req.sn_key = "SN_ALONE";
  req.mode = AttachMode::Probe;
  req.accept_client_attach = true;
  kivo::log::ScopedCapture capture(Level::Trace);
  const auto start = std::chrono::steady_clock::now();
  auto opened = run(open_device_session(req));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_FALSE(opened->client_attach);
  EXPECT_GE(device.connections(std::chrono::seconds(5)), 1u);
  EXPECT_TRUE(warnings(capture.sink()).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Another process attaches to it through its listen endpoint.
  auto token = opened->session.liveliness().declare_token(zenoh_keys::alive(req.sn_key));
  ASSERT_TRUE(token.ok());
  DevicePeer joiner({"--sn", req.sn_key, "--mode", "probe", "--hint", req.listen, "--connect", device.endpoint()},
                    {"KIVO_ZENOH_SCOUTING_ADDRESS=224.0.0.224:7998"});
  EXPECT_EQ(joiner.first_line(), "ready client_attach=1");
  EXPECT_EQ(joiner.quit(), 0);
  (void)opened->session.close();
}

// AttachOnly takes the client role even with device endpoints: nothing connects
// to the device. The same request with NoProbe does (the router role).
TEST(DeviceSession, AttachOnlyNeverOpensARouter) {
  KIVO_IN_PRIVATE_NETWORK();
  struct Case {
    AttachMode mode;
    bool client_attach;
    bool device_reached;
  };
  const Case cases[] = {{AttachMode::AttachOnly, true, false}, {AttachMode::NoProbe, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TcpListener device(TcpListener::Mode::Drop);
    DeviceSessionRequest req;
    req.listen = "tcp/0.0.0.0:0";
    req.connect_endpoints = {device.endpoint()};
    req.sn_key = "SN_ATTACH";
    req.mode = c.mode;
    req.accept_client_attach = true;
    auto opened = run(open_device_session(req));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->client_attach, c.client_attach);
    EXPECT_EQ(device.connections(std::chrono::milliseconds(c.device_reached ? 5000 : 500)) > 0, c.device_reached);
    (void)opened->session.close();
  }
}

// Scouting that cannot start (this process scouts on a group the layer refuses)
// costs only the sharing: the open is made again without it, with a warning.
TEST(DeviceSession, ScoutingFailureFallsBackWithAWarning) {
  // The inner run starts with the group in its environment, which this
  // process's first configuration reads.
  KIVO_IN_PRIVATE_NETWORK_WITH_ENV("KIVO_ZENOH_SCOUTING_ADDRESS=[ff02::1]:7446");
  ASSERT_EQ(scouting_address(), std::optional<std::string>("[ff02::1]:7446"));
  const std::vector<std::string> device = {closed_endpoint()};
  const std::string hint = closed_endpoint();

  struct Case {
    const char* name;
    DeviceSessionRequest req;
    kivo::Result<zn::Config, ClientError> with_scouting;  // the configuration of the first attempt
    bool client_attach;
  };
  Case cases[] = {
      {"router",
       {std::nullopt, "tcp/0.0.0.0:0", device, "SN_NOSCOUT", AttachMode::NoProbe, false},
       router_session_config(std::nullopt, device, true),
       false},
      {"client with a hint",
       {hint, "", {}, "SN_NOSCOUT", AttachMode::NoProbe, false},
       client_session_config(hint, true),
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.with_scouting.ok());
    auto first = run(open_session_with_timeout(std::move(c.with_scouting).value()));
    ASSERT_FALSE(first.ok());
    EXPECT_THAT(protocol_text(first.error()), StartsWith("Failed to open Zenoh session: "));

    kivo::log::ScopedCapture capture(Level::Trace);
    auto opened = run(open_device_session(c.req));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->client_attach, c.client_attach);
    EXPECT_EQ(warnings(capture.sink()), std::vector<std::string>{scouting_warning(first.error())});
    (void)opened->session.close();
  }
}

// A listen endpoint that cannot be used: warned about, and the router opens
// without listening.
TEST(DeviceSession, RouterListenFailureRetriesWithoutListen) {
  KIVO_IN_PRIVATE_NETWORK();
  TcpListener taken(TcpListener::Mode::Drop);  // its port is in use
  TcpListener device(TcpListener::Mode::Drop);
  DeviceSessionRequest req;
  req.listen = taken.endpoint();
  req.connect_endpoints = {device.endpoint()};
  req.sn_key = "SN_NOLISTEN";
  req.mode = AttachMode::NoProbe;
  req.accept_client_attach = true;
  kivo::log::ScopedCapture capture(Level::Trace);
  auto opened = run(open_device_session(req));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_FALSE(opened->client_attach);
  const auto w = warnings(capture.sink());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0],
              StartsWith("router listen on " + req.listen + " failed (Protocol error: Failed to open Zenoh session: "));
  EXPECT_THAT(w[0], HasSubstr(std::to_string(taken.port())));
  EXPECT_THAT(w[0], ::testing::EndsWith("); continuing without listen — other local processes cannot client-attach "
                                        "to this device"));
  (void)opened->session.close();
}

// Without accept_client_attach a router failure is the result as it is.
TEST(DeviceSession, RouterFailureWithoutListenIsReturnedUnchanged) {
  KIVO_IN_PRIVATE_NETWORK();
  const std::vector<std::string> device = {"udp/127.0.0.1:7447"};  // the layer opens tcp only
  auto config = router_session_config(std::nullopt, device, true);
  ASSERT_TRUE(config.ok());
  auto direct = run(open_session_with_timeout(std::move(config).value()));
  ASSERT_FALSE(direct.ok());

  DeviceSessionRequest req;
  req.listen = "tcp/0.0.0.0:0";
  req.connect_endpoints = device;
  req.sn_key = "SN_FAIL";
  req.mode = AttachMode::NoProbe;
  req.accept_client_attach = false;
  kivo::log::ScopedCapture capture(Level::Trace);
  auto opened = run(open_device_session(req));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), direct.error());
  EXPECT_TRUE(warnings(capture.sink()).empty());

  // A configuration that cannot be built ends the open at once with its text.
  req.connect_endpoints = {"no endpoint"};
  auto refused = run(open_device_session(req));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(protocol_text(refused.error()), StartsWith("Failed to set connect endpoints: "));
}

}  // namespace
}  // namespace kivo_client
