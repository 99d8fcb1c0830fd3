// Two sessions of one process: puts and subscribers, gets and queryables.
#include <gtest/gtest.h>

#include <thread>

#include "test_util.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;

// Puts and gets issued mostly on session a are checked against subscribers and queryables declared
// mostly on b. Both sessions come from open_session, which turns listening and scouting off, so
// they can only meet inside this process. Callbacks run on a session's own thread, so they record
// into a Collector or Latch declared before the subscriber or queryable that captures it, and the
// test thread waits with a limit before it compares. The receiver form needs no callback: samples
// or replies queue up until the test thread takes them.
class TwoSessions : public ::testing::Test {
 protected:
  Session a = open_session();
  Session b = open_session();
};

TEST_F(TwoSessions, EachSessionHasItsOwnIdentity) {
  EXPECT_NE(a.zid(), b.zid());
  EXPECT_EQ(a.zid().to_string().size(), 32u);
  EXPECT_FALSE(a.is_closed());
}

TEST_F(TwoSessions, PutReachesIntersectingSubscribersInOrder) {
  constexpr int kCount = 500;
  Collector<std::string> on_b;
  Collector<std::string> threads;
  Collector<std::string> unrelated;
  auto wide = must(b.declare_subscriber("demo/**", [&](const Sample& s) {
    EXPECT_EQ(s.key_expr.as_str(), "demo/a");
    EXPECT_EQ(s.kind, SampleKind::Put);
    // The collector is empty only during the first sample, because the add below follows in the
    // same callback. The thread name is therefore recorded once, and the one-element comparison at
    // the end depends on that.
    if (on_b.size() == 0) threads.add(current_thread_name());
    on_b.add(text(s.payload));
  }));
  auto other = must(b.declare_subscriber("demo/other", [&](const Sample& s) { unrelated.add(text(s.payload)); }));
  // All 500 samples are put before the first is taken from this receiver, so its queue has to hold
  // the whole run without dropping any.
  auto own = must(a.declare_subscriber("demo/*"));  // the putting session's own subscriber, as a FIFO

  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.put("demo/a", Bytes::from_string(std::to_string(i))).ok());

  // An assertion rather than an expectation: with fewer than 500 items the got[i] below would
  // index past the end.
  ASSERT_TRUE(on_b.wait_for(kCount));
  auto got = on_b.items();
  // The payload is the loop index, so this one comparison catches a lost, a repeated and a
  // reordered sample.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    auto s = own.receiver().recv_for(kPatience);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(text(s->payload), std::to_string(i));
  }
  EXPECT_EQ(threads.items(), std::vector<std::string>{"kivo-zn-cb"});
  // An absence cannot be waited for. flush puts a marker from a to b after the 500 puts, and since
  // samples to one session arrive in order, anything meant for demo/other would have been
  // collected before the marker.
  ASSERT_TRUE(flush(a, b));
  EXPECT_EQ(unrelated.size(), 0u);
}

TEST_F(TwoSessions, WildcardsDoNotReachVerbatimChunks) {
  auto resources = must(b.declare_subscriber("kivo/SN/**"));
  auto status = must(b.declare_subscriber("kivo/SN/@status"));
  ASSERT_TRUE(a.put("kivo/SN/@status", Bytes::from_string("online")).ok());
  ASSERT_TRUE(a.put("kivo/SN/joint/states", Bytes::from_string("q")).ok());

  auto s = status.receiver().recv_for(kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(text(s->payload), "online");
  auto r = resources.receiver().recv_for(kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key_expr.as_str(), "kivo/SN/joint/states");  // the status put never came here
}

TEST_F(TwoSessions, SubscriberFifoEndsWhenUndeclared) {
  auto sub = must(b.declare_subscriber("fifo/x"));
  ASSERT_TRUE(a.put("fifo/x", Bytes::from_string("1")).ok());
  // The receiver is taken out before the undeclare and outlives it, so the queue can still be
  // drained through rx.
  auto rx = sub.receiver();
  sub.undeclare();
  auto first = rx.recv_for(kPatience);  // delivered before the undeclare: still readable
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->payload), "1");
  // An empty result alone could also mean that the ten seconds ran out; closed() below tells the
  // end of the queue from a timeout.
  EXPECT_FALSE(rx.recv_for(kPatience).has_value());
  EXPECT_TRUE(rx.closed());
}

TEST_F(TwoSessions, GetCollectsRepliesOfEveryQueryableThenEnds) {
  Collector<std::string> seen;
  auto multi = must(b.declare_queryable("q/**", [&](const Query& q) {
    seen.add(q.selector() + " payload=" + (q.payload() ? text(*q.payload()) : "none"));
    for (const char* v : {"1", "2", "3"}) EXPECT_TRUE(q.reply(q.key_expr().as_str(), Bytes::from_string(v)).ok());
  }));
  // Declared on the asking session itself, so the get has to gather replies from its own session
  // as well as from b.
  auto failing = must(a.declare_queryable("q/x", [&](const Query& q) {
    // The parameters are the part after the question mark, while selector() in the other queryable
    // gives the key expression and parameters together.
    EXPECT_EQ(q.parameters(), "kind=summary&index=3");
    EXPECT_TRUE(q.reply_err(Bytes::from_string("busy")).ok());
  }));
  auto elsewhere = must(b.declare_queryable("other/x", [&](const Query&) { seen.add("wrong queryable"); }));

  auto rx =
      must(a.get("q/x?kind=summary&index=3", GetOptions{.timeout = kPatience, .payload = Bytes::from_string("p")}));
  // Kept apart because nothing fixes the order between two queryables: "busy" may arrive before,
  // between or after 1, 2 and 3.
  std::vector<std::string> oks, errs;
  while (auto r = rx.recv_for(kPatience)) {
    if (r->is_ok()) {
      EXPECT_EQ(r->ok().key_expr.as_str(), "q/x");
      oks.push_back(text(r->ok().payload));
    } else {
      errs.push_back(text(r->err().payload));
    }
  }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(oks, (std::vector<std::string>{"1", "2", "3"}));  // one queryable's replies keep their order
  EXPECT_EQ(errs, std::vector<std::string>{"busy"});          // and no "Timeout": both queryables finished
  EXPECT_EQ(seen.items(), std::vector<std::string>{"q/x?kind=summary&index=3 payload=p"});
}

TEST_F(TwoSessions, GetWithoutQueryableEndsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // The get's limit of 60 s is far above the 10 s of kPatience. If the get waited for its limit,
  // recv_for would give up first, with the receiver still open and the elapsed time over the
  // bound.
  auto rx = must(a.get("nobody/here", GetOptions{.timeout = 60s}));
  EXPECT_FALSE(rx.recv_for(kPatience).has_value());
  EXPECT_TRUE(rx.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

TEST_F(TwoSessions, QueryableRepliesAfterItsCallbackReturned) {
  // Guards held, which is filled on the callback thread and used on the replier thread.
  std::mutex m;
  std::vector<Query> held;
  Latch arrived;
  auto q = must(b.declare_queryable("late/**", [&](const Query& query) {
    std::lock_guard lk(m);
    // The stored copy keeps the query open after the callback returns; without it the get would
    // end before the replier thread had answered.
    held.push_back(query);
    arrived.set();
  }));
  auto rx = must(a.get("late/x", GetOptions{.timeout = kPatience}));
  ASSERT_TRUE(arrived.wait());
  std::thread replier([&] {
    std::lock_guard lk(m);
    EXPECT_TRUE(held[0].reply("late/x", Bytes::from_string("first")).ok());
    EXPECT_TRUE(held[0].reply("late/x", Bytes::from_string("second")).ok());
    // A refused reply neither ends the query nor reaches the get: the list checked below holds
    // only "first" and "second".
    auto off = held[0].reply("late/y", Bytes::from_string("x"));
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().message, "reply key expression 'late/y' does not intersect the query's 'late/x'");
    held.clear();  // the last copy goes: the queryable's final answer
  });
  replier.join();
  std::vector<std::string> got;
  while (auto r = rx.recv_for(kPatience)) got.push_back(r->is_ok() ? text(r->ok().payload) : "error");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(rx.closed());
}

struct TimeoutCase {
  const char* name;
  bool callbacks;       // callback form instead of the receiver
  bool config_default;  // the limit from queries_default_timeout instead of the get's option
};

class GetTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// A queryable that keeps the query open: the get ends with the "Timeout" error
// reply at its limit, after what had arrived, and later replies go nowhere.
TEST_P(GetTimeout, EndsWithTimeoutErrorReplyAtTheLimit) {
  const auto p = GetParam();
  constexpr auto kLimit = 300ms;
  Config cfg;
  if (p.config_default) {
    // The value is in milliseconds and equals kLimit, so the same time bounds hold for all three
    // cases.
    ASSERT_TRUE(cfg.insert_json5("queries_default_timeout", "300").ok());
  }
  // Opened here rather than by the TwoSessions fixture, because the default timeout must be in the
  // configuration before the session opens.
  Session a = open_session(cfg);
  Session b = open_session();

  std::mutex m;
  std::optional<Query> held;
  auto q = must(b.declare_queryable("slow/x", [&](const Query& query) {
    EXPECT_TRUE(query.reply("slow/x", Bytes::from_string("early")).ok());
    std::lock_guard lk(m);
    // Holding a copy keeps the query unfinished. If it were dropped with the callback, the get
    // would end right after "early" and no "Timeout" would come.
    held = query;
  }));

  GetOptions opts;
  // Left unset in the ConfigDefault case, so that the limit can only come from the session's
  // configuration.
  if (!p.config_default) opts.timeout = kLimit;
  Collector<std::string> got;
  Latch done;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration ended{};
  if (p.callbacks) {
    ASSERT_TRUE(
        a.get(
             "slow/x",
             [&](const Reply& r) { got.add(r.is_ok() ? text(r.ok().payload) : "error:" + text(r.err().payload)); },
             [&] {
               // Written before done.set(), whose mutex makes the value visible to the test thread
               // once done.wait() returns.
               ended = std::chrono::steady_clock::now() - start;
               done.set();
             },
             opts)
            .ok());
  } else {
    auto rx = must(a.get("slow/x", opts));
    while (auto r = rx.recv_for(kPatience))
      got.add(r->is_ok() ? text(r->ok().payload) : "error:" + text(r->err().payload));
    ended = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(rx.closed());
    done.set();
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(got.items(), (std::vector<std::string>{"early", "error:Timeout"}));
  // The clock starts before the get is issued, so an end before 300 ms would mean that the limit
  // was cut short.
  EXPECT_GE(ended, kLimit);
  EXPECT_LT(ended, kPatience);

  std::lock_guard lk(m);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->reply("slow/x", Bytes::from_string("too late")).ok());  // accepted, delivered to nobody
  EXPECT_EQ(got.size(), 2u);
}

// The name becomes part of the test's name, so googletest needs it unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, GetTimeout,
                         ::testing::Values(TimeoutCase{"Receiver", false, false}, TimeoutCase{"Callbacks", true, false},
                                           TimeoutCase{"ConfigDefault", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoSessions, RefusesMalformedKeyExpressionsAndSelectors) {
  auto put = a.put("bad//key", Bytes{});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message, "invalid key expression 'bad//key': empty chunk");
  // The parameters are split off before the key expression is checked, so the message quotes
  // 'a/b*' without ?x=1.
  auto get = a.get("a/b*?x=1");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message, "invalid key expression 'a/b*': a wildcard must be a whole chunk");
  EXPECT_FALSE(a.declare_subscriber("").ok());
  // The trailing slash leaves an empty last chunk, the same fault as the double slash in bad//key.
  EXPECT_FALSE(a.declare_queryable("x/", [](const Query&) {}).ok());
  EXPECT_FALSE(a.declare_publisher("#").ok());
  // In a get the question mark starts the parameters; a token takes a plain key expression, so
  // there it is refused.
  EXPECT_FALSE(a.liveliness().declare_token("a?b").ok());
}

}  // namespace
}  // namespace kivo::zenoh
