/*
 * Checks the ownership rules of boxed handles: a handle holds one shared reference to its object,
 * releasing the handle gives that reference up, and the object is destroyed with its last
 * reference. The test object counts its destructions in an atomic that the test owns, so a missing
 * teardown shows as 0 and a double one as 2.
 */
#include "frame/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Thing {
  explicit Thing(std::atomic<int>* teardowns) : teardowns_(teardowns) {}
  ~Thing() { teardowns_->fetch_add(1); }
  int value = 7;
  std::atomic<int>* teardowns_;
};

}  // namespace

// A handle kind as the C header would declare it.
struct KivoTestThing : kivo_sdk_c::HandleCell<Thing> {};

namespace kivo_sdk_c {
namespace {

TEST(Handle, HoldsOneReferenceAndTheLastReleaseTearsDown) {
  std::atomic<int> teardowns{0};
  auto obj = std::make_shared<Thing>(&teardowns);
  KivoTestThing* h = box_handle<KivoTestThing>(obj);
  ASSERT_NE(h, nullptr);
  // The handle is a box of its own, so its address differs from that of the object it refers to.
  EXPECT_NE(static_cast<void*>(h), static_cast<void*>(obj.get()));
  EXPECT_EQ(obj.use_count(), 2);
  EXPECT_EQ(handle_object(h).value, 7);

  release_handle(h);  // the SDK's own reference remains
  EXPECT_EQ(teardowns.load(), 0);
  EXPECT_EQ(obj.use_count(), 1);
  obj.reset();
  EXPECT_EQ(teardowns.load(), 1);
}

TEST(Handle, SoleReferenceIsTornDownOnRelease) {
  std::atomic<int> teardowns{0};
  KivoTestThing* h = box_handle<KivoTestThing>(std::make_shared<Thing>(&teardowns));
  release_handle(h);
  EXPECT_EQ(teardowns.load(), 1);
}

TEST(Handle, ReleasingNullDoesNothing) { release_handle(static_cast<KivoTestThing*>(nullptr)); }

TEST(Handle, ConcurrentReleasesTearDownExactlyOnce) {
  std::atomic<int> teardowns{0};
  auto obj = std::make_shared<Thing>(&teardowns);
  std::vector<KivoTestThing*> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(box_handle<KivoTestThing>(obj));
  // This leaves the eight handles as the only owners, so whichever racing release comes last has
  // to run the destructor.
  obj.reset();
  std::vector<std::thread> threads;
  for (auto* h : handles) threads.emplace_back([h] { release_handle(h); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(teardowns.load(), 1);
}

}  // namespace
}  // namespace kivo_sdk_c
