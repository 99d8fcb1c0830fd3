// The message actor over UDP while plain threads blocked on a stream read the
// link in their turn: frames are neither lost nor reordered as reading passes
// between them and the actor, requests are answered meanwhile, and closing
// or cancelling wakes a thread that waits in its turn. The test plays the
// device on a loopback socket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "actor_test_util.hpp"
#include "kivo_client/transport/udp.hpp"
#include "transport/transport_test_util.hpp"

namespace kivo_client::message {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;

constexpr std::uint16_t kStream = 7;

// The link's reading turns as the tests see them: tells whether a plain
// thread holds the reading role now (its `done` is first asked once it took
// the role). Everything else goes to the UDP link, whose calls keep no state
// between polls.
class WatchedLink final : public transport::Transport {
 public:
  explicit WatchedLink(std::unique_ptr<transport::Transport> inner)
      : inner_(std::move(inner)), reading_(std::make_shared<Reading>(inner_->thread_reading())) {}

  bool a_thread_reads() const { return reading_->holding.load(); }

  std::optional<transport::SendResult> try_send(std::span<const std::uint8_t> frame) override {
    return inner_->try_send(frame);
  }
  std::optional<transport::RecvResult> try_recv(std::span<std::uint8_t> out) override { return inner_->try_recv(out); }
  std::shared_ptr<transport::ThreadReading> thread_reading() override { return reading_; }
  const DiscoveredDevice& device_info() const noexcept override { return inner_->device_info(); }

 protected:
  std::optional<transport::RecvResult> poll_recv(rt::Context& cx, std::span<std::uint8_t> out, CallState&) override {
    return inner_->recv(out).poll(cx);
  }
  std::optional<transport::SendResult> poll_send(rt::Context& cx, std::span<const std::uint8_t> frame,
                                                 CallState&) override {
    return inner_->send(frame).poll(cx);
  }

 private:
  struct Reading final : transport::ThreadReading {
    explicit Reading(std::shared_ptr<transport::ThreadReading> link) : inner(std::move(link)) {}
    struct Asked {
      Reading* self;
      Done done;
      void* arg;
      static bool call(void* a) {
        auto* asked = static_cast<Asked*>(a);
        asked->self->holding = true;
        return asked->done(asked->arg);
      }
    };
    bool read_until(Sink sink, void* sink_arg, Done done, void* done_arg) override {
      Asked asked{this, done, done_arg};
      const bool took = inner->read_until(sink, sink_arg, &Asked::call, &asked);
      holding = false;
      return took;
    }
    void interrupt() noexcept override { inner->interrupt(); }
    const std::shared_ptr<transport::ThreadReading> inner;
    std::atomic<bool> holding{false};
  };

  std::unique_ptr<transport::Transport> inner_;
  std::shared_ptr<Reading> reading_;
};

class ThreadReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = runtime_.block_on(transport::udp::open(device_.endpoint(), std::nullopt)).value();
    ASSERT_TRUE(link.ok());
    auto t = std::move(link).value();
    ASSERT_TRUE(runtime_.block_on(testing::send_bytes(t.get(), testing::encode_frame(proto::msg::kHeartbeat, {})))
                    .value()
                    .ok());
    auto hb = device_.receive();
    ASSERT_TRUE(hb);
    client_ = hb->second;
    auto watched = std::make_unique<WatchedLink>(std::move(t));
    link_ = watched.get();
    handle_.emplace(
        runtime_.block_on(testing::start_actor(std::move(watched), testing::short_config(2000, 0))).value());
  }
  void TearDown() override {
    if (handle_) (void)runtime_.block_on(handle_->shutdown());
  }

  // A stream channel whose only sender is the actor's; its receiver.
  rt::broadcast::Receiver<SharedBytes> register_stream() {
    auto channel = rt::broadcast::channel<SharedBytes>(1024);
    auto ok = runtime_.block_on([](MessageActorHandle h, StreamDispatcher d) -> rt::Task<bool> {
      auto send = h.commands().send(ActorCommand{command::RegisterStream{kStream, std::move(d), std::nullopt}});
      auto r = co_await send;
      co_return r.ok();
    }(*handle_, std::move(channel.first)));
    EXPECT_TRUE(ok.value());
    return std::move(channel.second);
  }
  void send_data(std::uint32_t n) {
    Bytes counter(4);
    std::memcpy(counter.data(), &n, 4);
    device_.send_to(client_, testing::data_frame(kStream, n, counter));
  }
  // A consumer of the stream on a plain thread: its next message, skipping
  // the nudges (frames with the counter kNudge).
  static auto consume(rt::broadcast::Receiver<SharedBytes> rx) {
    return std::async(std::launch::async, [rx = std::move(rx)]() mutable {
      for (;;) {
        auto m = rx.blocking_recv();
        if (!m.ok() || counter_of(*m) != kNudge) return m;
      }
    });
  }
  // Waits until the consumer reads the link in its turn. When it first asks,
  // the actor may hold the reading role for a moment (it looks at the link
  // after every command), and the consumer then waits as usual: a nudge gets
  // it to ask again. On failure the actor is shut down, which ends the
  // consumer's wait.
  bool consumer_reads_the_link() {
    for (int i = 0; i < 50; ++i) {
      if (testing::wait_until([&] { return link_->a_thread_reads(); }, 200ms)) return true;
      send_data(kNudge);
    }
    (void)runtime_.block_on(handle_->shutdown());
    return false;
  }
  static constexpr std::uint32_t kNudge = 0xFFFFFFFF;

  static std::uint32_t counter_of(const SharedBytes& m) {
    std::uint32_t n = 0;
    if (m->size() >= 4) std::memcpy(&n, m->data() + m->size() - 4, 4);
    return n;
  }

  rt::Runtime runtime_ = rt::Runtime::multi_thread({.thread_name = "reading-test", .worker_threads = 1}).value();
  testing::UdpSocket device_;
  sockaddr_in client_{};
  std::optional<MessageActorHandle> handle_;
  const WatchedLink* link_ = nullptr;  // owned by the actor
};

// The consumer alternates between waiting in its turn and pauses during which
// the actor reads: every frame arrives, once and in order.
TEST_F(ThreadReadingTest, HandOverUnderLoadLosesNoFrameAndKeepsOrder) {
  auto rx = register_stream();
  constexpr std::uint32_t kFrames = 20000;
  std::atomic<std::uint32_t> got{0};
  std::atomic<std::uint32_t> wrong{0};
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      auto m = rx.blocking_recv();
      if (!m.ok() || counter_of(*m) != i) {
        wrong = i + 1;
        return;
      }
      got = i + 1;
      if (i % 97 == 0) {
        std::this_thread::sleep_for(200us);
      } else if (i % 13 == 0) {
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    }
  });
  // Never far ahead of the consumer, so that the socket's buffer drops none;
  // a consumer that stops getting frames ends the run.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (std::uint32_t i = 0; i < kFrames && wrong.load() == 0; ++i) {
    while (i - got.load() > 64 && wrong.load() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    send_data(i);
  }
  const bool all = testing::wait_until([&] { return got.load() == kFrames || wrong.load() != 0; }, 10s);
  if (!all || wrong.load() != 0) {
    (void)runtime_.block_on(handle_->shutdown());  // unblocks the consumer
  }
  consumer.join();
  EXPECT_EQ(wrong.load(), 0u) << "first wrong message: " << wrong.load() - 1;
  EXPECT_EQ(got.load(), kFrames);
}

TEST_F(ThreadReadingTest, ARequestIsAnsweredWhileAStreamConsumerWaitsInItsTurn) {
  auto next = consume(register_stream());
  ASSERT_TRUE(consumer_reads_the_link());
  std::thread device([&] {
    auto req = device_.receive();
    ASSERT_TRUE(req);
    auto h = proto::WireHeader::decode(req->first);
    ASSERT_TRUE(h.ok());
    device_.send_to(client_, testing::encode_frame(proto::msg::kGetResp, Bytes{0, 0, 9}, h->seq));
  });
  const auto seq = handle_->next_seq();
  auto reply =
      runtime_.block_on(handle_->send_and_wait(testing::shared(testing::encode_frame(proto::msg::kGet, {}, seq)), seq))
          .value();
  device.join();
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(proto::WireHeader::decode(**reply)->seq, seq);
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);
  send_data(5);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto m = next.get();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(counter_of(*m), 5u);
}

TEST_F(ThreadReadingTest, CancelOrCloseWakesAConsumerWaitingInItsTurn) {
  enum class End { Cancel, Close };
  for (const End end : {End::Cancel, End::Close}) {
    SCOPED_TRACE(end == End::Cancel ? "cancel" : "close");
    auto next = consume(register_stream());
    ASSERT_TRUE(consumer_reads_the_link());
    ASSERT_EQ(next.wait_for(0s), std::future_status::timeout);
    if (end == End::Cancel) {
      auto sent = runtime_.block_on([](MessageActorHandle h) -> rt::Task<bool> {
        auto send = h.commands().send(ActorCommand{command::UnregisterStream{kStream}});
        auto r = co_await send;
        co_return r.ok();
      }(*handle_));
      ASSERT_TRUE(sent.value());
    } else {
      ASSERT_TRUE(runtime_.block_on(handle_->shutdown()).value().ok());
    }
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    auto m = next.get();
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().is_closed());
  }
}

}  // namespace
}  // namespace kivo_client::message
