// Leaving a channel while others wait on it: a dropped future passes on the
// wake-up it was picked for, and a handle assigned over tells the other side
// of its old channel.
#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

TEST(ChannelWaitersTest, SenderPickedForAFreeSlotPassesItOnOnlyWhenItGoesUnused) {
  for (bool first_uses_slot : {false, true}) {
    SCOPED_TRACE(first_uses_slot ? "first sender used the slot" : "first sender dropped unused");
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).ok());
    ManualPoller first_p, second_p;
    auto second = tx.send(3);
    {
      auto first = tx.send(2);
      EXPECT_FALSE(first_p.poll(first).has_value());
      EXPECT_FALSE(second_p.poll(second).has_value());
      EXPECT_EQ(rx.try_recv().value(), 1);  // frees the slot: only the first waiter is picked
      EXPECT_EQ(first_p.wakes(), 1);
      EXPECT_EQ(second_p.wakes(), 0);
      if (first_uses_slot) {
        auto r = first_p.poll(first);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok());
      }
    }
    EXPECT_EQ(second_p.wakes(), first_uses_slot ? 0 : 1);
    if (first_uses_slot) {
      EXPECT_EQ(rx.try_recv().value(), 2);
    }
    auto r = second_p.poll(second);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(rx.try_recv().value(), 3);
  }
}

TEST(ChannelWaitersTest, HandleAssignedOverLeavesItsOldChannel) {
  ManualPoller p;

  // oneshot sender: the old receiver's pending wait ends with RecvError.
  auto [tx1, rx1] = oneshot::channel<int>();
  auto [tx2, rx2] = oneshot::channel<int>();
  auto recv = rx1.recv();
  EXPECT_FALSE(p.poll(recv).has_value());
  tx1 = std::move(tx2);
  EXPECT_EQ(p.wakes(), 1);
  auto got = p.poll(recv);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
  ASSERT_TRUE(tx1.send(5).ok());
  EXPECT_EQ(rx2.try_recv().value(), 5);

  // mpsc receiver: the old channel closes and its waiting sender gets its value back.
  auto [mtx1, mrx1] = mpsc::channel<int>(1);
  auto [mtx2, mrx2] = mpsc::channel<int>(1);
  ASSERT_TRUE(mtx1.try_send(1).ok());
  auto send = mtx1.send(2);
  EXPECT_FALSE(p.poll(send).has_value());
  mrx1 = std::move(mrx2);
  EXPECT_EQ(p.wakes(), 2);
  auto sent = p.poll(send);
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().value, 2);
  EXPECT_TRUE(mtx1.is_closed());
  ASSERT_TRUE(mtx2.try_send(7).ok());
  EXPECT_EQ(mrx1.try_recv().value(), 7);
}

}  // namespace
}  // namespace kivo::rt::testing
