// Threads, close and undeclare: no callback after they return, no deadlock when
// called from inside a callback, every thread gone after close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kivo_testing/result.hpp"
#include "test_util.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;

TEST(SessionLifecycle, OpenRefusesLowLatencyWithQos) {
  Config cfg = local_config();
  ASSERT_TRUE(cfg.insert_json5("transport/unicast/lowlatency", "true").ok());
  auto refused = Session::open(cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "cannot open a session with transport/unicast/lowlatency while transport/unicast/qos/enabled is true");
  ASSERT_TRUE(cfg.insert_json5("transport/unicast/qos/enabled", "false").ok());
  EXPECT_TRUE(Session::open(cfg).ok());
}

TEST(SessionLifecycle, NamedThreadsEndWithTheSession) {
  ASSERT_EQ(settle_threads("kivo-zn-cb", 0), 0u);  // no session is open here
  {
    Session s = open_session();
    Session copy = s;  // a second handle keeps it open
    EXPECT_EQ(count_threads("kivo-zn-cb"), 1u);
    EXPECT_EQ(count_threads("kivo-zn-timer"), 1u);
  }
  // The last handle closed it and joined its threads. A joined thread may
  // still be listed for a moment while the kernel finishes its exit, so the
  // count is awaited.
  EXPECT_EQ(settle_threads("kivo-zn-cb", 0), 0u);
  EXPECT_EQ(settle_threads("kivo-zn-timer", 0), 0u);

  Session s = open_session();
  ASSERT_TRUE(s.close().ok());
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(settle_threads("kivo-zn-cb", 0), 0u);
  EXPECT_TRUE(s.close().ok());  // again: nothing more to do
}

TEST(SessionLifecycle, EverythingFailsAfterClose) {
  Session a = open_session();
  auto pub = must(a.declare_publisher("x/y"));
  auto sub = must(a.declare_subscriber("x/y"));
  ASSERT_TRUE(a.close().ok());
  const std::string closed = "session closed";
  EXPECT_EQ(kivo_testing::error_of(a.put("x/y", Bytes{})).message, closed);
  EXPECT_EQ(kivo_testing::error_of(pub.put(Bytes{})).message, closed);
  EXPECT_EQ(kivo_testing::error_of(a.declare_subscriber("x/y")).message, closed);
  EXPECT_EQ(kivo_testing::error_of(a.declare_queryable("x/y", [](const Query&) {})).message, closed);
  EXPECT_EQ(kivo_testing::error_of(a.get("x/y")).message, closed);
  EXPECT_EQ(kivo_testing::error_of(a.liveliness().declare_token("x/y")).message, closed);
  EXPECT_EQ(kivo_testing::error_of(a.liveliness().get("x/y")).message, closed);
  EXPECT_TRUE(sub.receiver().closed());
  sub.undeclare();  // entities outlive their session harmlessly
}

// A callback is running while another thread closes the session: close returns
// only after it, and nothing is called afterwards.
TEST(SessionLifecycle, NoCallbackAfterCloseReturns) {
  Session a = open_session();
  Session b = open_session();
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  Latch entered;
  auto sub = must(b.declare_subscriber("busy/x", [&](const Sample&) {
    inside = true;
    entered.set();
    std::this_thread::sleep_for(50ms);
    ++calls;
    inside = false;
  }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.put("busy/x", Bytes{}).ok());
  ASSERT_TRUE(entered.wait());
  ASSERT_TRUE(b.close().ok());
  EXPECT_FALSE(inside.load());
  const int after_close = calls.load();
  EXPECT_LT(after_close, 20);  // the pending ones were dropped
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.put("busy/x", Bytes{}).ok());
  std::this_thread::sleep_for(100ms);  // would be enough for a stray call to show
  EXPECT_EQ(calls.load(), after_close);
}

TEST(SessionLifecycle, UndeclareWaitsForTheRunningCallback) {
  Session a = open_session();
  Session b = open_session();
  std::atomic<bool> inside{false};
  Latch entered;
  std::atomic<int> calls{0};
  auto sub = must(b.declare_subscriber("slow/x", [&](const Sample&) {
    inside = true;
    entered.set();
    std::this_thread::sleep_for(50ms);
    ++calls;
    inside = false;
  }));
  ASSERT_TRUE(a.put("slow/x", Bytes{}).ok());
  ASSERT_TRUE(a.put("slow/x", Bytes{}).ok());
  ASSERT_TRUE(entered.wait());
  sub.undeclare();
  EXPECT_FALSE(inside.load());
  ASSERT_TRUE(flush(a, b));
  EXPECT_EQ(calls.load(), 1);  // the second sample was already queued and is not delivered
}

TEST(SessionLifecycle, UndeclareAndCloseFromInsideCallbacks) {
  Session a = open_session();
  Session b = open_session();

  // A subscriber that withdraws itself on its first sample.
  std::optional<Subscriber> once;
  std::atomic<int> once_calls{0};
  once = must(b.declare_subscriber("self/x", [&](const Sample&) {
    ++once_calls;
    once->undeclare();
  }));
  ASSERT_TRUE(a.put("self/x", Bytes{}).ok());
  ASSERT_TRUE(a.put("self/x", Bytes{}).ok());
  ASSERT_TRUE(flush(a, b));
  EXPECT_EQ(once_calls.load(), 1);

  // A subscriber whose callback closes its own session.
  Latch closed_inside;
  Session b_copy = b;
  auto closer = must(b.declare_subscriber("close/x", [&, b_copy](const Sample&) {
    EXPECT_TRUE(b_copy.close().ok());
    EXPECT_TRUE(b_copy.is_closed());
    closed_inside.set();
  }));
  ASSERT_TRUE(a.put("close/x", Bytes{}).ok());
  ASSERT_TRUE(closed_inside.wait());
  EXPECT_TRUE(b.close().ok());  // returns: the session is closed
  EXPECT_TRUE(b.is_closed());
}

TEST(SessionLifecycle, LastHandleDroppedInsideItsOwnCallback) {
  ASSERT_EQ(settle_threads("kivo-zn-cb", 0), 0u);
  Session a = open_session();
  Latch dropped;
  {
    auto holder = std::make_shared<std::optional<Session>>(open_session());
    auto sub = must((*holder)->declare_subscriber("drop/x", [holder, &dropped](const Sample&) {
      holder->reset();  // the session's last handle goes here, on its own thread
      dropped.set();
    }));
    // The subscriber handle (and its callback) stays with the test; only the callback holds the session.
    ASSERT_TRUE(a.put("drop/x", Bytes{}).ok());
    ASSERT_TRUE(dropped.wait());
    EXPECT_FALSE(holder->has_value());
    sub.undeclare();
  }
  // Its callback thread ends on its own shortly after; its timer thread was joined.
  EXPECT_EQ(settle_threads("kivo-zn-cb", 1), 1u);  // a's
  EXPECT_EQ(count_threads("kivo-zn-timer"), 1u);
}

// Gets end when either end goes away: the getter's close ends its receiver
// without a reply; a queryable's close finishes the queries it still held.
TEST(SessionLifecycle, GetsEndWhenEitherSessionCloses) {
  Session getter = open_session();
  Session server = open_session();
  std::mutex m;
  std::vector<Query> held;
  Latch arrived;
  auto q = must(server.declare_queryable("held/x", [&](const Query& query) {
    std::lock_guard lk(m);
    held.push_back(query);
    arrived.set();
  }));

  auto rx = must(getter.get("held/x", GetOptions{.timeout = 60s}));
  ASSERT_TRUE(arrived.wait());
  ASSERT_TRUE(server.close().ok());
  EXPECT_FALSE(rx.recv_for(kPatience).has_value());  // ended, without "Timeout"
  EXPECT_TRUE(rx.closed());
  {
    std::lock_guard lk(m);
    auto late = held.at(0).reply("held/x", Bytes{});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, "the query is already finished");
  }

  Session server2 = open_session();
  Latch arrived2;
  auto q2 = must(server2.declare_queryable("held/y", [&](const Query& query) {
    std::lock_guard lk(m);
    held.push_back(query);
    arrived2.set();
  }));
  std::atomic<int> callbacks{0};
  ASSERT_TRUE(getter
                  .get(
                      "held/y", [&](const Reply&) { ++callbacks; }, [&] { ++callbacks; }, GetOptions{.timeout = 60s})
                  .ok());
  auto rx2 = must(getter.get("held/y", GetOptions{.timeout = 60s}));
  ASSERT_TRUE(arrived2.wait());
  ASSERT_TRUE(getter.close().ok());
  EXPECT_FALSE(rx2.recv_for(kPatience).has_value());
  EXPECT_TRUE(rx2.closed());
  std::lock_guard lk(m);
  for (auto& h : held) (void)h.reply(h.key_expr().as_str(), Bytes{});
  held.clear();
  EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
}  // namespace kivo::zenoh
