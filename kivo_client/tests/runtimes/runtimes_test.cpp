/*
 * Runs small coroutines on the client's runtimes and checks what they report about the thread they
 * ran on, next to comparing the runtimes' handles. The bridge, native hand and fallback runtimes
 * come back as the same object on a second call, while single_worker_runtime builds a new one for
 * its caller each time.
 */
#include "kivo_client/runtimes/runtimes.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_rt/runtime.hpp"

namespace kivo_client {
namespace {

kivo::rt::Task<std::string> worker_name() { co_return kivo::rt::current_thread_name(); }

TEST(ClientRuntimes, BridgeRuntimeIsSharedAndNamed) {
  auto first = bridge_runtime();
  auto second = bridge_runtime();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  auto name = kivo::rt::wait_blocking((*first)->spawn(worker_name()));
  ASSERT_TRUE(name.ok() && name->ok());
  EXPECT_EQ(name->value(), "kivo-bridge");
}

TEST(ClientRuntimes, ProcessWideRuntimesAreBuiltOnce) {
  EXPECT_EQ(native_hand_shared_runtime().get(), native_hand_shared_runtime().get());
  EXPECT_EQ(fallback_runtime().get(), fallback_runtime().get());
  EXPECT_NE(fallback_runtime().get(), native_hand_shared_runtime().get());
  auto flavor = kivo::rt::wait_blocking(fallback_runtime()->spawn(
      []() -> kivo::rt::Task<int> { co_return static_cast<int>(kivo::rt::current_flavor()); }()));
  ASSERT_TRUE(flavor.ok() && flavor->ok());
  EXPECT_EQ(flavor->value(), static_cast<int>(kivo::rt::Flavor::MultiThread));
}

// The yield hands the task back to the scheduler before the id is read, which gives another
// worker, if there were one, a chance to take it.
kivo::rt::Task<std::thread::id> worker_id() {
  co_await kivo::rt::yield_now();
  co_return std::this_thread::get_id();
}

TEST(ClientRuntimes, SingleWorkerRuntimesBelongToTheirCallers) {
  auto a = single_worker_runtime();
  auto b = single_worker_runtime();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->handle() == b->handle());
  EXPECT_EQ(a->handle().flavor(), kivo::rt::Flavor::MultiThread);
  std::vector<kivo::rt::JoinHandle<std::thread::id>> tasks;
  // All eight tasks are spawned before the first is awaited, so that they compete for workers; a
  // set with one id then means one thread ran them all.
  for (int i = 0; i < 8; ++i) tasks.push_back(a->spawn(worker_id()));
  std::set<std::thread::id> workers;
  for (auto& t : tasks) {
    auto id = kivo::rt::wait_blocking(t);
    ASSERT_TRUE(id.ok() && id->ok());
    workers.insert(id->value());
  }
  EXPECT_EQ(workers.size(), 1u);
}

}  // namespace
}  // namespace kivo_client
