/*
 * Checks how a blocking C function may wait for an asynchronous operation, and on which threads it
 * is refused. Small coroutines serve as operations and as callers that try to block from inside
 * the runtime. The tests run them on a two-worker runtime, either driven by the calling thread or
 * spawned and joined. Refusals and faults come back as a BlockError, which report_block_error
 * turns into a C status and a last-error text.
 */
#include "frame/block_on.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame/call_frame.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::rt;

// The sleep makes the operation suspend, so the caller has to wait for it instead of getting a
// result at once.
rt::Task<int> add_after_sleep(int a, int b) {
  co_await rt::sleep(5ms);
  co_return a + b;
}

rt::Task<int> throws_after_sleep() {
  co_await rt::sleep(1ms);
  throw std::runtime_error("operation fault");
}

// Runs on a runtime worker and tries to block on the runtime from there.
rt::Task<std::string> block_from_worker(rt::Handle h) {
  auto r = block_on_sdk(h, add_after_sleep(1, 2));
  if (r) co_return std::string("ran");
  co_return r.error().kind == BlockError::Kind::Refused ? std::string("refused") : std::string("other");
}

rt::Task<std::optional<int32_t>> refusal_on_worker() { co_return refuse_on_runtime_thread("kivo_blocking_fn"); }

// Gives -1 when the in-place call is refused, which cannot be mistaken for the expected 42.
rt::Task<int> block_in_place_from_worker(rt::Handle h) {
  auto r = block_on_sdk_in_place(h, add_after_sleep(20, 22));
  co_return r ? *r : -1;
}

class BlockOnSdk : public ::testing::Test {
 protected:
  // Built anew for each test, since gtest makes a fresh fixture object every time.
  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "c-frame-test", .worker_threads = 2}).value();
};

TEST_F(BlockOnSdk, DrivesTheOperationOnTheCallingThread) {
  EXPECT_FALSE(on_runtime_thread());
  auto r = block_on_sdk(runtime_.handle(), add_after_sleep(2, 3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

// Covers two ways of being inside the runtime: first a coroutine driven by an outer block_on_sdk,
// then a task spawned onto the runtime. The nested call is refused in both.
TEST_F(BlockOnSdk, RefusedOnARuntimeThread) {
  auto r = block_on_sdk(runtime_.handle(), block_from_worker(runtime_.handle()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "refused");

  auto worker = runtime_.spawn(block_from_worker(runtime_.handle()));
  auto joined = rt::wait_blocking(worker);
  ASSERT_TRUE(joined.ok());
  // The results are nested: the outer one belongs to the wait, the inner one to the task. Both
  // must be good before the value is read.
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ(joined->value(), "refused");
}

TEST_F(BlockOnSdk, InPlaceVariantNestsOnARuntimeThread) {
  auto worker = runtime_.spawn(block_in_place_from_worker(runtime_.handle()));
  auto joined = rt::wait_blocking(worker);
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ(joined->value(), 42);
}

TEST_F(BlockOnSdk, RefusalIsAnInvalidArgumentWithAFixedText) {
  EXPECT_EQ(report_block_error("kivo_blocking_fn", BlockError{BlockError::Kind::Refused, {}}), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_blocking_fn: cannot block on an SDK callback or runtime thread");
}

TEST_F(BlockOnSdk, RefusalCheckForFunctionsThatWaitOtherwise) {
  // An empty optional means the calling thread may go on and wait; on a worker the same check
  // yields the status to return.
  EXPECT_EQ(refuse_on_runtime_thread("kivo_blocking_fn"), std::nullopt);
  auto worker = runtime_.spawn(refusal_on_worker());
  auto joined = rt::wait_blocking(worker);
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ(joined->value(), std::optional<int32_t>(KIVO_ERR_INVALID_ARG));
}

TEST_F(BlockOnSdk, AFaultInsideTheOperationBecomesTheInternalStatus) {
  auto r = block_on_sdk(runtime_.handle(), throws_after_sleep());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BlockError::Kind::Panicked);
  // The error keeps the exception's own text, while the host gets only the fixed message checked
  // below.
  EXPECT_EQ(r.error().message, "operation fault");
  EXPECT_EQ(report_block_error("kivo_blocking_fn", r.error()), KIVO_ERR_INTERNAL);
  EXPECT_STREQ(kivo_last_error(), "kivo_blocking_fn: operation failed due to an internal error");
}

// The handle passed in belongs to the multi-threaded runtime, for which in-place blocking works
// from a worker. The refusal therefore comes from the thread the call is made on, which here runs
// a current-thread runtime.
TEST_F(BlockOnSdk, ACurrentThreadRuntimeIsRefusedEvenInPlace) {
  auto local = rt::Runtime::current_thread("c-frame-local").value();
  auto probe = [](rt::Handle h) -> rt::Task<bool> {
    auto r = block_on_sdk_in_place(h, add_after_sleep(1, 1));
    co_return !r.ok() && r.error().kind == BlockError::Kind::Refused;
  };
  auto r = local.block_on(probe(runtime_.handle()));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace kivo_sdk_c
