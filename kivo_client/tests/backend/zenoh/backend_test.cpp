// The Zenoh back-end, its query proxy and time synchronisation against the
// Zenoh device emulator in another process, over TCP on 127.0.0.1.
#include "kivo_client/backend/zenoh/backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "bytes_text.hpp"
#include "kivo_client/zenoh/time_sync.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_testing/client/zdevsim_process.hpp"
#include "kivo_testing/result.hpp"
#include "kivo_testing/wait.hpp"

#ifdef KIVO_ZDEVSIM

namespace kivo_client {
namespace {

using testing::text;

namespace rt = kivo::rt;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ZDevsim;

// A literal passed here ends at its first NUL byte, because string_view takes its length from the
// terminator.
std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

rt::Runtime make_runtime() {
  auto r = rt::Runtime::multi_thread({"kivo-zbe-test", 2});
  // Throws because the ASSERT macros work only in functions returning void; GoogleTest reports the
  // exception as a failure of the running test.
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

// The exponential limit is base times 2^n, capped at max: with base 1000, n = 2 gives 4000, while
// n = 3 would give 8000 and is cut to 5000. The exponent itself stops at 10, which is why base 1
// yields 1024 for both n = 10 and n = 30. Fixed ignores n, and so does a value outside the enum,
// which yields the plain base.
TEST(RetryBackoffTest, PerAttemptLimits) {
  struct Case {
    RetryBackoff backoff;
    std::uint64_t base, max;
    std::uint32_t n;
    std::int64_t expected_ms;
  } cases[] = {
      {RetryBackoff::Exponential, 1000, 5000, 0, 1000}, {RetryBackoff::Exponential, 1000, 5000, 1, 2000},
      {RetryBackoff::Exponential, 1000, 5000, 2, 4000}, {RetryBackoff::Exponential, 1000, 5000, 3, 5000},
      {RetryBackoff::Exponential, 1000, 5000, 4, 5000}, {RetryBackoff::Fixed, 1500, 5000, 0, 1500},
      {RetryBackoff::Fixed, 1500, 5000, 7, 1500},       {RetryBackoff::Exponential, 1, 5000, 10, 1024},
      {RetryBackoff::Exponential, 1, 5000, 30, 1024},   {static_cast<RetryBackoff>(7), 300, 5000, 3, 300},
  };
  for (const auto& c : cases) {
    ZenohProxy p;
    p.backoff = c.backoff;
    p.base_delay_ms = c.base;
    p.max_delay_ms = c.max;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.attempt_limit(c.n)).count(), c.expected_ms)
        << "base " << c.base << " n " << c.n;
  }
  // No session is needed to build a proxy. Dots in the serial become underscores in the key, and
  // three retries mean four attempts in total.
  const auto d = ZenohProxy::make(nullptr, "A.B.C");
  EXPECT_EQ(d.sn_key, "A_B_C");
  EXPECT_EQ(d.backoff, RetryBackoff::Exponential);
  EXPECT_EQ(d.base_delay_ms, 1000u);
  EXPECT_EQ(d.max_delay_ms, 5000u);
  EXPECT_EQ(d.max_retries, 3u);
}

// Each test gets its own emulator process and its own client session; the back-end exists only in
// tests that call open_backend.
class ZenohBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_unique<ZDevsim>("ZB_01");
    session_ = testing::client_session(device_->endpoint());
  }
  // The back-end goes first because it works on the session. Closing it also closes that session,
  // so the result of the second close is ignored.
  void TearDown() override {
    if (backend_) backend_->close();
    backend_.reset();
    if (session_) (void)session_->close();
  }
  // A back-end whose query attempts are short: 100, 200, 400, 400 ms.
  std::shared_ptr<ZenohBackend> open_backend(ZenohBackend::Role role = ZenohBackend::Role::ClientAttach) {
    // "ZB.01" becomes the key ZB_01, the name under which SetUp started the emulator; the two must
    // match for queries to find the device.
    auto proxy = ZenohProxy::make(session_, "ZB.01");
    proxy.base_delay_ms = 100;
    proxy.max_delay_ms = 400;
    backend_ = ZenohBackend::create(std::move(proxy), make_runtime(), role);
    return backend_;
  }

  // Declared first and therefore destroyed last, so the emulator outlives the session and the
  // back-end connected to it.
  std::unique_ptr<ZDevsim> device_;
  std::shared_ptr<kivo::zenoh::Session> session_;
  std::shared_ptr<ZenohBackend> backend_;
};

TEST_F(ZenohBackendTest, GetSetAndRequestReachTheDevice) {
  auto be = open_backend();
  ASSERT_EQ(device_->command("value imu/rate 100"), "ok");
  // The leading slash makes no difference: the device knows the path as imu/rate.
  auto got = be->get("/imu/rate");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(text(got.value()), "100");

  ASSERT_TRUE(be->set("imu/rate", b("250")).ok());
  // Asks the emulator directly, so the check does not depend on the back-end's own get.
  EXPECT_EQ(device_->command("get imu/rate"), "value 250");

  auto answered = be->request("rate/request", b("\x01\x02"));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  // The emulator echoes the request payload, which shows that binary bytes pass unchanged in both
  // directions.
  EXPECT_EQ(answered.value(), b("\x01\x02"));

  auto unknown = be->get("no/such");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), ClientError(ClientError::Protocol{"Zenoh query error: GET error: unknown path no/such"}));
}

// With limits of 100, 200, 400 and 400 ms the call takes about 1.1 s before it fails. The device's
// own count confirms that each attempt was really sent.
TEST_F(ZenohBackendTest, UnansweredGetMakesEveryAttemptThenFails) {
  auto be = open_backend();
  ASSERT_EQ(device_->command("silent imu/rate"), "ok");
  auto log = LogCapture::install("kivo_client::zenoh::proxy");
  auto got = be->get("imu/rate");
  log->uninstall();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ClientError(ClientError::Protocol{"No reply from Zenoh queryable"}));
  EXPECT_EQ(got.error().to_string(), "Protocol error: No reply from Zenoh queryable");
  EXPECT_EQ(device_->count("imu/rate"), 4u);
  std::vector<std::string> expected;
  // The first attempt logs nothing, so the expected lines start at attempt 2.
  for (int n = 2; n <= 4; ++n) {
    expected.push_back(fmt::format("Zenoh GET 'kivo/ZB_01/imu/rate' attempt {} of 4 (previous: no reply)", n));
  }
  EXPECT_EQ(log->lines(), expected);
}

// A timeout reply is treated like silence and leads to another attempt, unlike an error reply,
// which ends the call. The count of 2 is the timed-out query plus the one that brought the value.
TEST_F(ZenohBackendTest, TimeoutReplyIsRetriedAndTheNextValueWins) {
  auto be = open_backend();
  ASSERT_EQ(device_->command("value imu/rate 7"), "ok");
  ASSERT_EQ(device_->command("timeout-once imu/rate"), "ok");
  auto got = be->get("imu/rate");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(text(got.value()), "7");
  EXPECT_EQ(device_->count("imu/rate"), 2u);
}

TEST_F(ZenohBackendTest, SetErrorReplyAndUnansweredRequest) {
  auto be = open_backend();
  ASSERT_EQ(device_->command("error imu/rate busy"), "ok");
  auto set = be->set("imu/rate", b("1"));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), ClientError(ClientError::Protocol{"Zenoh query error: SET error: busy"}));
  EXPECT_EQ(device_->count("imu/rate"), 1u);  // an error reply is not retried

  ASSERT_EQ(device_->command("silent rate/request"), "ok");
  auto req = be->request("rate/request", b("x"));
  ASSERT_FALSE(req.ok());
  // An unanswered request ends as OperationTimeout, whereas an unanswered get ends as a Protocol
  // error with the no-reply text.
  EXPECT_TRUE(req.error().is<ClientError::OperationTimeout>()) << req.error().to_string();
}

// Waits until `rx` has a message, publishing `payload` on the device meanwhile
// (the device learns of the subscriber a moment after its declaration).
std::string publish_until_received(ZDevsim& device, stream::StreamReceiver& rx, const std::string& path,
                                   const std::string& payload) {
  // Up to 100 rounds of 100 ms, about 10 s in all. Each round publishes again, so several copies
  // of the payload may be waiting in the receiver afterwards, and a caller that needs an exact
  // next message must drain them.
  for (int i = 0; i < 100; ++i) {
    if (device.command("publish " + path + " " + payload) != "ok") return "publish failed";
    auto deadline = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = rx.try_recv();
      if (m.ok()) return text(*m.value());
      std::this_thread::sleep_for(5ms);
    }
  }
  return "nothing received";
}

// Polls without blocking and reports the outcome as text, so that a test can compare it directly.
// Only a closed channel ends the wait early; any other receive error just leads to another poll
// until the limit.
std::string recv_within(stream::StreamReceiver& rx, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = rx.try_recv();
    if (m.ok()) return text(*m.value());
    if (m.error().kind == rt::broadcast::TryRecvError::Kind::Closed) return "closed";
    std::this_thread::sleep_for(5ms);
  }
  return "nothing";
}

TEST_F(ZenohBackendTest, SubscriptionsOfOnePathShareOneSubscriber) {
  auto be = open_backend();
  auto first = be->subscribe("imu/data");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto& [id1, rx1] = first.value();
  // Once this returns, the subscriber is known to the device, so the later "late" sample needs to
  // be published only once.
  ASSERT_EQ(publish_until_received(*device_, rx1, "imu/data", "early"), "early");

  auto second = be->subscribe("imu/data");
  ASSERT_TRUE(second.ok());
  auto& [id2, rx2] = second.value();
  EXPECT_NE(id1, id2);
  // Two streams with different ids, yet one subscription: the second call joined the existing one.
  EXPECT_EQ(be->subscription_count(), 1u);

  // Removes repeats of "early" left by the publishing loop, which would otherwise be received in
  // place of "late".
  while (rx1.try_recv().ok()) {
  }
  ASSERT_EQ(device_->command("publish imu/data late"), "ok");
  EXPECT_EQ(recv_within(rx1, 5s), "late");
  EXPECT_EQ(recv_within(rx2, 5s), "late");  // not "early": only what came after it subscribed

  // With every stream gone, the next sample ends the subscription.
  first = kivo::err(ClientError::Disconnected{});
  // Overwriting the results destroys the receivers inside them. The bindings id1, rx1, id2 and rx2
  // refer into those results and must not be used from here on.
  second = kivo::err(ClientError::Disconnected{});
  // The back-end notices the missing receivers only when a sample arrives, and does so
  // asynchronously, so the loop keeps publishing until the count drops or 200 rounds have passed.
  for (int i = 0; i < 200 && be->subscription_count() != 0; ++i) {
    ASSERT_EQ(device_->command("publish imu/data gone"), "ok");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(be->subscription_count(), 0u);

  // The same path can be subscribed anew after its subscription has ended, and samples flow again.
  auto again = be->subscribe("imu/data");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(be->subscription_count(), 1u);
  EXPECT_EQ(publish_until_received(*device_, again.value().second, "imu/data", "again"), "again");
}

// Stream ids are 16 bits wide: starting at 65535, the next id is 0. Both streams use one path, so
// ids advance per stream and not per subscription.
TEST_F(ZenohBackendTest, StreamIdsWrapAfter65535) {
  auto be = open_backend();
  be->set_next_stream_id(65535);
  auto a = be->subscribe("a");
  auto c = be->subscribe("a");
  ASSERT_TRUE(a.ok() && c.ok());
  EXPECT_EQ(a.value().first, 65535);
  EXPECT_EQ(c.value().first, 0);
}

TEST_F(ZenohBackendTest, CloseEndsEverythingAndSendsNothingAfter) {
  auto be = open_backend();
  ASSERT_EQ(device_->command("value imu/rate 1"), "ok");
  // The one query the device should ever see on this path; the count of 1 near the end shows that
  // the get and set after close were refused locally.
  ASSERT_TRUE(be->get("imu/rate").ok());
  auto sub = be->subscribe("imu/data");
  ASSERT_TRUE(sub.ok());

  be->close();
  EXPECT_FALSE(be->session_alive());
  EXPECT_TRUE(session_->is_closed());  // owned, not the process-wide session
  // An open stream learns of the close through its channel, so a reader does not wait forever.
  EXPECT_EQ(recv_within(sub.value().second, 5s), "closed");
  EXPECT_EQ(kivo_testing::error_of(be->get("imu/rate")), ClientError(ClientError::Disconnected{}));
  EXPECT_EQ(kivo_testing::error_of(be->set("imu/rate", b("2"))), ClientError(ClientError::Disconnected{}));
  EXPECT_EQ(kivo_testing::error_of(be->subscribe("imu/data")), ClientError(ClientError::Disconnected{}));
  EXPECT_EQ(be->subscription_count(), 0u);
  EXPECT_EQ(device_->count("imu/rate"), 1u);
  be->close();  // a second close does nothing
}

// Streams may be dropped on a thread that does not belong to the runtime, and the drop must not
// stall there. They are built by hand with ids 0 to 99, each with its own channel and the
// back-end's cancel sender, and each is destroyed at the end of its loop pass.
TEST_F(ZenohBackendTest, HundredDroppedStreamsDoNotBlockAPlainThread) {
  auto be = open_backend();
  auto done = std::async(std::launch::async, [be] {
    for (int i = 0; i < 100; ++i) {
      auto [tx, rx] = rt::broadcast::channel<message::SharedBytes>(4);
      stream::RawStream s(be, "imu/data", std::move(rx), be->cancel_sender(), static_cast<std::uint16_t>(i));
    }
  });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

// One query can be answered by several replies; query_paged gathers them all and keeps their
// order.
TEST_F(ZenohBackendTest, CapabilityQueryCollectsEveryPage) {
  ASSERT_EQ(device_->command("capability kind=summary 7061676531 7061676532"), "ok");  // "page1" "page2"
  auto proxy = ZenohProxy::make(session_, "ZB.01");
  auto pages = testing::run(zenoh_proxy::query_paged(proxy, std::string("kind=summary")));
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(pages.value().size(), 2u);
  EXPECT_EQ(text(pages.value()[0]), "page1");
  EXPECT_EQ(text(pages.value()[1]), "page2");
}

// ---- time synchronisation -------------------------------------------------------------

TEST_F(ZenohBackendTest, TimeProbeCases) {
  // A reply of 20 bytes passes because only the first 16 are read, while 15 are too few. "OK" is
  // refused because the answer to the apply step must be lowercase.
  struct Case {
    std::string behaviour;
    std::string error;  // empty: accepted
  } cases[] = {
      {"time normal", ""},
      {"time long 20", ""},
      {"time short 15", "Protocol error: time probe: short reply (15 bytes, expected 16)"},
      {"time refuse OK", "Protocol error: time apply rejected: OK"},
      {"time error", "Protocol error: time probe error: time source unavailable"},
  };
  auto proxy = ZenohProxy::make(session_, "ZB.01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_EQ(device_->command(c.behaviour), "ok");
    // A fresh, non-zero start value for each case makes an unwanted store visible: after a failure
    // the cell must still hold exactly this number.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(123'456'789);
    auto r = testing::run(zenoh_time_probe(proxy, offset));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(offset->load(), r.value().offset_us);
      // Success means that the result, the local cell and the device all hold the same offset.
      EXPECT_EQ(device_->command("offset"), "offset " + std::to_string(r.value().offset_us));
      EXPECT_GE(r.value().rtt_us, 0);
      EXPECT_GT(r.value().t4_us, 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(offset->load(), 123'456'789);
    }
  }
}

TEST_F(ZenohBackendTest, FirstFailingProbeDisablesTheTask) {
  ASSERT_EQ(device_->command("time error"), "ok");
  auto runtime = make_runtime();
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto log = LogCapture::install("kivo_client::backend");
  // block_on returns only because the task ends by itself after the failed first probe; with a
  // successful one it would keep looping.
  auto joined = runtime.block_on(zenoh_time_sync_task(ZenohProxy::make(session_, "ZB.01"), offset, 100ms));
  log->uninstall();
  ASSERT_TRUE(joined.ok());
  // Four periods of 100 ms pass, enough for further probes to show up if the task were still
  // active. The count stays at 1 because a probe refused at its first query never sends the apply
  // query.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(device_->count("@time_sync"), 1u);
  EXPECT_EQ(log->lines(), std::vector<std::string>{"zenoh time-sync unavailable, auto-sync disabled: Protocol error: "
                                                   "time probe error: time source unavailable"});
}

TEST_F(ZenohBackendTest, LaterFailingProbeIsRetriedNextPeriod) {
  auto runtime = make_runtime();
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto task = runtime.spawn(zenoh_time_sync_task(ZenohProxy::make(session_, "ZB.01"), offset, 200ms));
  // Waits for the first probe to succeed, since an error before that would end the task instead of
  // testing its retries.
  for (int i = 0; i < 200 && device_->command("offset") == "none"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(device_->command("offset"), "none");
  ASSERT_EQ(device_->command("time error"), "ok");
  const auto before = device_->count("@time_sync");
  // At a period of 200 ms, 700 ms leaves room for about three probes. Each failing one adds a
  // single query, and requiring only two allows for scheduling delays.
  std::this_thread::sleep_for(700ms);
  EXPECT_GE(device_->count("@time_sync"), before + 2);  // failures do not stop it
  // The task loops without an end of its own, so it has to be aborted before the runtime goes
  // away.
  task.abort();
}

// Nothing here calls sync_time before the wait, so an offset on the device shows that the Router
// role began synchronising by itself.
TEST_F(ZenohBackendTest, RouterRoleBackEndSynchronisesAtStart) {
  auto be = open_backend(ZenohBackend::Role::Router);
  for (int i = 0; i < 300 && device_->command("offset") == "none"; ++i) std::this_thread::sleep_for(10ms);
  const auto applied = device_->command("offset");
  ASSERT_NE(applied, "none");
  // The device applies the offset before the back-end stores it.
  EXPECT_TRUE(
      kivo_testing::wait_until([&] { return applied == "offset " + std::to_string(be->time_offset()->load()); }, 3s))
      << applied << " on the device, " << be->time_offset()->load() << " in the back-end";
  // A synchronisation on request returns its measurement and updates the same cell that
  // time_offset exposes.
  auto on_demand = be->sync_time();
  ASSERT_TRUE(on_demand.ok()) << on_demand.error().to_string();
  EXPECT_EQ(be->time_offset()->load(), on_demand.value().offset_us);
}

}  // namespace
}  // namespace kivo_client

#endif
