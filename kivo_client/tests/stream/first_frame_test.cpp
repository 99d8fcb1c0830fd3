// The device sends a stream's first message right after its SUB answer (the
// emulator puts both on the wire in the same pass, with no delay between
// them): every subscription still receives that message, sequence 0, first;
// also while every core it may run on is busy.
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kivo_client/stream/manager.hpp"
#include "kivo_devsim/values.hpp"
#include "kivo_testing/client/session_test_util.hpp"

namespace kivo_client::stream {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::rt;

constexpr int kSubscriptions = 200;

// Spinning threads, one per core this process may run on, for as long as the
// object lives but at most `limit`: long enough for the first subscriptions
// to meet a busy machine, short enough not to slow every test beside it.
class CpuLoad {
 public:
  CpuLoad(bool on, std::chrono::milliseconds limit) {
    if (!on) return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < std::max(2, allowed); ++i) {
      threads_.emplace_back([this, until] {
        std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 4096; ++k) x = x * 6364136223846793005ULL + 1;
          if (std::chrono::steady_clock::now() >= until) break;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// Subscribes `rounds` times, each time taking the stream's first message and
// cancelling it; the counters of those first messages (none: nothing came).
rt::Task<std::vector<std::optional<std::uint32_t>>> first_counters(StreamManager manager, int rounds) {
  std::vector<std::optional<std::uint32_t>> out;
  for (int i = 0; i < rounds; ++i) {
    auto subscribing = manager.subscribe("single", 1, 0);
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed.ok()) break;
    auto [id, rx] = std::move(subscribed).value();
    auto receiving = rt::timeout(5s, rx.recv());
    auto got = co_await receiving;
    if (got.ok() && got.value().ok()) out.push_back(kivo_devsim::message_counter(*got.value().value()));
    else out.push_back(std::nullopt);
    auto locking = manager.state().lock();
    auto state = co_await std::move(locking);
    auto cancelling = StreamManager::cancel(manager, std::move(state), id);
    auto cancelled = co_await std::move(cancelling);
    if (!cancelled.ok()) break;
  }
  co_return out;
}

struct Case {
  const char* name;
  std::uint16_t rate_hz;
  bool loaded;
};

class FirstFrameTest : public ::testing::TestWithParam<Case> {};

TEST_P(FirstFrameTest, EverySubscriptionGetsSequenceZeroFirst) {
  const Case& c = GetParam();
  auto profile = kivo_devsim::parse_profile(fmt::format(R"({{
    "name": "first", "serial_number": "FIRST0001", "model": "first frame", "device_type": 254, "firmware": "1.0.0",
    "resources": [{{"path": "single", "access": ["sub"], "schema_id": "0x0000",
                    "stream": {{"rate_hz": {}, "payload_size": 16, "pattern": "counter"}}}}]}})",
                                                        c.rate_hz));
  ASSERT_TRUE(profile.ok()) << profile.error();
  auto device = testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
  ASSERT_TRUE(device);
  auto options = testing::short_options();
  // A loaded machine answers late, not never: one attempt of 4 s (a
  // retransmitted SUB would open a second device stream), a slow heartbeat.
  options.request_timeout = 8000;
  options.max_retries = 1;
  options.heartbeat_interval_ms = 2000;
  auto conn = testing::ProtocolConnection::connect_udp_addr(device->udp_endpoint(), options);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();

  CpuLoad load(c.loaded, 3s);
  const auto counters =
      testing::run_on(conn->client().runtime, first_counters(*conn->stream_manager(), kSubscriptions));
  ASSERT_EQ(counters.size(), static_cast<std::size_t>(kSubscriptions));
  int wrong = 0;
  for (const auto& counter : counters) wrong += counter == std::optional<std::uint32_t>(0) ? 0 : 1;
  EXPECT_EQ(wrong, 0) << "subscriptions whose first message was not sequence 0";
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstFrameTest,
                         ::testing::Values(Case{"Steady", 50, false}, Case{"SteadyUnderLoad", 50, true},
                                           Case{"FloodUnderLoad", 1000, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo_client::stream
