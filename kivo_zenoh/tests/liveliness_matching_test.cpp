// Liveliness tokens, subscribers with history and gets; publishers' matching status.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.hpp"

namespace kivo::zenoh {
namespace {

using namespace testing;

// Two sessions opened in this process; the tests declare on one and watch from the other. As
// members they outlive the handles a test body declares, so tokens, subscribers and publishers are
// gone before their sessions are.
class LivelinessAndMatching : public ::testing::Test {
 protected:
  Session a = open_session();
  Session b = open_session();
};

// Puts kind and key into one string, such as "put k/@alive", so that a whole history can be
// compared as a list.
std::string describe(const Sample& s) {
  return std::string(s.kind == SampleKind::Put ? "put " : "delete ") + s.key_expr.as_str();
}

// Sorts the keys, so the tests don't depend on the order of replies. Duplicates stay in, which
// lets a test see a key reported twice. A get that fails to start yields one entry with its
// message in angle brackets, so the failed comparison shows why.
std::vector<std::string> liveliness_keys(const Session& s, const char* key) {
  std::vector<std::string> keys;
  auto rx = s.liveliness().get(key, LivelinessGetOptions{.timeout = kPatience});
  if (!rx.ok()) return {"<" + rx.error().message + ">"};
  while (auto r = rx->recv_for(kPatience)) keys.push_back(r->is_ok() ? r->ok().key_expr.as_str() : "error");
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(LivelinessAndMatching, LivelinessGetListsLiveTokens) {
  auto alive1 = must(a.liveliness().declare_token("kivo/SN_1/@alive"));
  auto alive2 = must(b.liveliness().declare_token("kivo/SN_2/@alive"));
  auto node = must(b.liveliness().declare_token("kivo/SN_1/@node/3"));
  // The only key here without a chunk that starts with @, and so the only one that `**` finds
  // below.
  auto other = must(a.liveliness().declare_token("kivo/SN_1/joint"));

  EXPECT_EQ(liveliness_keys(b, "kivo/*/@alive"), (std::vector<std::string>{"kivo/SN_1/@alive", "kivo/SN_2/@alive"}));
  EXPECT_EQ(liveliness_keys(a, "kivo/SN_1/@node/*"), std::vector<std::string>{"kivo/SN_1/@node/3"});
  EXPECT_EQ(liveliness_keys(a, "kivo/SN_1/**"), std::vector<std::string>{"kivo/SN_1/joint"});  // not the @ keys
  alive2.undeclare();
  EXPECT_EQ(liveliness_keys(a, "kivo/*/@alive"), std::vector<std::string>{"kivo/SN_1/@alive"});
  EXPECT_EQ(liveliness_keys(a, "nothing/**"), std::vector<std::string>{});
}

TEST_F(LivelinessAndMatching, LivelinessSubscriberWithHistorySeesArrivalsAndDeletes) {
  // Held in an optional so that it can be dropped in the middle of the test, while the other
  // handles live on.
  auto early = std::make_optional(must(a.liveliness().declare_token("kivo/SN_1/@alive")));

  Collector<std::string> watched;
  auto watcher = must(b.liveliness().declare_subscriber(
      "kivo/*/@alive", [&](const Sample& s) { watched.add(describe(s)); },
      LivelinessSubscriberOptions{.history = true}));
  // Declared without a callback, so its samples wait in the receiver until they are read below.
  // The first must be the put of SN_2, not the token that was already alive.
  auto late_fifo = must(b.liveliness().declare_subscriber("kivo/*/@alive"));  // no history

  ASSERT_TRUE(watched.wait_for(1));  // the token alive at declaration, at once
  auto second = must(a.liveliness().declare_token("kivo/SN_2/@alive"));
  // Doesn't match the watched expression; if it were delivered, the exact list of three below
  // would not hold.
  auto unrelated = must(a.liveliness().declare_token("kivo/SN_2/@node/1"));
  early.reset();  // dropping the token undeclares it

  ASSERT_TRUE(watched.wait_for(3));
  EXPECT_EQ(watched.items(),
            (std::vector<std::string>{"put kivo/SN_1/@alive", "put kivo/SN_2/@alive", "delete kivo/SN_1/@alive"}));
  auto s1 = late_fifo.receiver().recv_for(kPatience);
  auto s2 = late_fifo.receiver().recv_for(kPatience);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(describe(*s1), "put kivo/SN_2/@alive");
  EXPECT_EQ(describe(*s2), "delete kivo/SN_1/@alive");

  // Closing a session takes its tokens away: the others see them deleted.
  ASSERT_TRUE(a.close().ok());
  // Session `a` still holds two tokens here, but only one matches the watcher, so exactly one more
  // sample is due.
  ASSERT_TRUE(watched.wait_for(4));
  EXPECT_EQ(watched.items().back(), "delete kivo/SN_2/@alive");
}

TEST_F(LivelinessAndMatching, TokensOnOneKeyCountAsOne) {
  Collector<std::string> watched;
  auto watcher =
      must(b.liveliness().declare_subscriber("k/@alive", [&](const Sample& s) { watched.add(describe(s)); }));
  auto t1 = must(a.liveliness().declare_token("k/@alive"));
  auto t2 = must(b.liveliness().declare_token("k/@alive"));
  // One entry although both sessions hold a token on the key.
  EXPECT_EQ(liveliness_keys(a, "k/@alive"), std::vector<std::string>{"k/@alive"});
  t1.undeclare();
  // What follows checks that something did not happen, so traffic must settle first: a delete
  // still on its way would go unnoticed.
  ASSERT_TRUE(flush(a, b));
  EXPECT_EQ(watched.items(), std::vector<std::string>{"put k/@alive"});
  t2.undeclare();
  ASSERT_TRUE(watched.wait_for(2));
  EXPECT_EQ(watched.items(), (std::vector<std::string>{"put k/@alive", "delete k/@alive"}));
}

TEST_F(LivelinessAndMatching, LivelinessGetWithCallbacksEndsOnce) {
  auto t = must(a.liveliness().declare_token("kivo/SN/@alive"));
  Collector<std::string> got;
  Latch done;
  ASSERT_TRUE(b.liveliness()
                  .get(
                      "kivo/*/@alive", [&](const Reply& r) { got.add(r.ok().key_expr.as_str()); },
                      [&] {
                        // Goes into the same list as the replies, so the comparison below shows
                        // both that the end came last and that it came once.
                        got.add("done");
                        done.set();
                      })
                  .ok());
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(flush(a, b));
  EXPECT_EQ(got.items(), (std::vector<std::string>{"kivo/SN/@alive", "done"}));
}

TEST_F(LivelinessAndMatching, MatchingListenerFollowsSubscribers) {
  auto pub = must(a.declare_publisher("kivo/SN/joint/states", PublisherOptions{.express = true}));
  Collector<bool> changes;
  auto listener = must(pub.declare_matching_listener([&](const MatchingStatus& m) { changes.add(m.matching); }));
  EXPECT_FALSE(must(pub.matching_status()).matching);

  auto first = must(b.declare_subscriber("kivo/SN/joint/*"));
  ASSERT_TRUE(changes.wait_for(1));
  EXPECT_TRUE(must(pub.matching_status()).matching);
  // Declared before `first` goes, so there is a matching subscriber throughout and the listener
  // has no change to report.
  auto second = must(a.declare_subscriber("kivo/SN/**"));  // its own session's subscriber counts too
  // Does not match the publisher's key. It stays declared to the end and must not keep the status
  // true once `second` is gone.
  auto elsewhere = must(b.declare_subscriber("kivo/SN/@status"));
  first.undeclare();
  ASSERT_TRUE(pub.put(Bytes::from_string("q")).ok());
  auto s = second.receiver().recv_for(kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(text(s->payload), "q");
  second.undeclare();
  ASSERT_TRUE(changes.wait_for(2));
  EXPECT_FALSE(must(pub.matching_status()).matching);
  ASSERT_TRUE(flush(b, a));
  EXPECT_EQ(changes.items(), (std::vector<bool>{true, false}));  // one change each way, nothing in between

  // A listener declared while a subscriber matches hears so at once.
  auto third = must(b.declare_subscriber("kivo/SN/joint/states"));
  Collector<bool> late;
  auto late_listener = must(pub.declare_matching_listener([&](const MatchingStatus& m) { late.add(m.matching); }));
  ASSERT_TRUE(late.wait_for(1));
  EXPECT_EQ(late.items(), std::vector<bool>{true});

  // Undeclaring the publisher withdraws its listeners.
  pub.undeclare();
  third.undeclare();
  ASSERT_TRUE(flush(b, a));
  EXPECT_EQ(late.items(), std::vector<bool>{true});
  auto put = pub.put(Bytes{});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message, "publisher undeclared");
  EXPECT_FALSE(pub.matching_status().ok());
  EXPECT_FALSE(pub.declare_matching_listener([](const MatchingStatus&) {}).ok());
}

}  // namespace
}  // namespace kivo::zenoh
