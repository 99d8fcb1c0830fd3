/*
 * Checks the per-thread slot that `kivo_last_error` reads: null until the first store, then the
 * latest text, which reading does not clear.
 */
#include "frame/last_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

// Each test runs its checks on a thread of its own, so that every one starts
// from an empty slot.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(LastError, FreshThreadReadsNull) {
  on_fresh_thread([] { EXPECT_EQ(kivo_last_error(), nullptr); });
}

TEST(LastError, StoredTextIsReturnedAndStaysThroughReads) {
  on_fresh_thread([] {
    set_last_error("first failure");
    ASSERT_NE(kivo_last_error(), nullptr);
    EXPECT_STREQ(kivo_last_error(), "first failure");
    EXPECT_STREQ(kivo_last_error(), "first failure");
  });
}

TEST(LastError, SecondStoreReplacesFirst) {
  on_fresh_thread([] {
    set_last_error("first failure");
    // The length cuts the text: its first 14 characters are "second failure".
    set_last_error_str("second failure, with more", 14);
    EXPECT_STREQ(kivo_last_error(), "second failure");
  });
}

TEST(LastError, MessageWithNulIsReplacedWhole) {
  on_fresh_thread([] {
    // The length 11 (3 + 1 + 7) carries the NUL into the string; without it the constructor would
    // stop after "bad".
    set_last_error(std::string("bad\0message", 11));
    EXPECT_STREQ(kivo_last_error(), "<error contained NUL>");
    set_last_error_str("x\0y", 3);
    EXPECT_STREQ(kivo_last_error(), "<error contained NUL>");
    EXPECT_EQ(std::string(kivo_last_error()).size(), 21u);
  });
}

TEST(LastError, EmptyMessageIsStoredAsEmptyText) {
  on_fresh_thread([] {
    set_last_error("");
    // An empty text differs from no text at all: the pointer is not null.
    ASSERT_NE(kivo_last_error(), nullptr);
    EXPECT_STREQ(kivo_last_error(), "");
  });
}

TEST(LastError, ThreadsKeepTheirOwnTexts) {
  on_fresh_thread([] {
    set_last_error("from A");
    std::thread b([] {
      // "from A" is already stored at this point, so null here shows that the new thread has a
      // slot of its own.
      EXPECT_EQ(kivo_last_error(), nullptr);
      set_last_error("from B");
      EXPECT_STREQ(kivo_last_error(), "from B");
    });
    b.join();
    EXPECT_STREQ(kivo_last_error(), "from A");
  });
}

}  // namespace
}  // namespace kivo_sdk_c
