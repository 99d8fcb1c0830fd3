// What a cancelled stream leaves behind: opening and cancelling one
// subscription again and again on one connection (each time a stream of a
// new id) keeps the heap bounded, since a cancel releases the stream's
// channel and entry.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <optional>
#include <string>

#include "device/session_test_util.hpp"
#include "kivo_client/stream/manager.hpp"

namespace kivo_client::stream::memory {
namespace {

using namespace testing::session_names;

constexpr const char* kProfile = R"({
  "name": "streams", "serial_number": "STREAMS0002", "model": "stream test", "device_type": 254,
  "firmware": "1.0.0",
  "resources": [
    {"path": "quiet", "access": ["sub"], "schema_id": "0x0000", "format": "postcard",
     "stream": {"rate_hz": 0, "payload_size": 16, "pattern": "counter"}}
  ]
})";
constexpr std::uint16_t kQuiet = 1;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed blocks back: the heap in use says
// nothing about what the program keeps.
constexpr bool kHeapIsMeasurable = false;
#else
constexpr bool kHeapIsMeasurable = true;
#endif

std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

rt::Task<StreamManager::Done> cancel_one(StreamManager m, std::uint16_t id) {
  auto locking = m.state().lock();
  auto state = co_await std::move(locking);
  auto cancelling = StreamManager::cancel(m, std::move(state), id);
  auto done = co_await std::move(cancelling);
  co_return done;
}

TEST(StreamMemory, OpenAndCancelCyclesOnOneConnectionKeepTheHeapBounded) {
  sim::Options o;
  auto p = sim::parse_profile(kProfile);
  ASSERT_TRUE(p.ok()) << p.error();
  o.profile = std::move(p).value();
  o.pty = false;
  o.record_limit = 64;  // the emulator's own record of frames stays small
  auto device = testing::start_emulator(std::move(o));
  ASSERT_TRUE(device);
  auto c = ProtocolConnection::connect_udp_addr(device->udp_endpoint(), testing::short_options());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto manager = *c->stream_manager();
  const auto& runtime = c->client().runtime;
  auto cycle = [&]() -> StreamManager::Done {
    auto sub = testing::run_on(runtime, manager.subscribe("quiet", kQuiet, 0));
    if (!sub) return kivo::err(std::move(sub).error());
    return testing::run_on(runtime, cancel_one(manager, sub->first));
  };

  constexpr int kWarmUp = 200;
  constexpr int kCycles = 10'000;
  for (int i = 0; i < kWarmUp; ++i) {
    auto done = cycle();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kCycles; ++i) {
    auto done = cycle();
    ASSERT_TRUE(done.ok()) << i << ": " << done.error().to_string();
  }
  const long long growth = static_cast<long long>(heap_in_use()) - static_cast<long long>(before);
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  EXPECT_TRUE(device->streams().empty());
  if (!kHeapIsMeasurable) GTEST_SKIP() << "heap growth " << growth << " bytes; not bounded under a sanitizer";
  EXPECT_LT(growth, 1 << 20) << "the heap grew by " << growth << " bytes over " << kCycles << " streams";
}

}  // namespace
}  // namespace kivo_client::stream::memory
