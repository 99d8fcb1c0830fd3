// Once subscribe() has returned, every frame of the new stream reaches the
// subscriber. The actor takes queued commands and received frames in a
// rotating order; here both are ready at once, on a single-threaded runtime
// that runs nothing between the return of subscribe() and the frame's
// arrival, so a registration still waiting in the queue would lose some of
// the frames.
#include <gtest/gtest.h>

#include "kivo_client/stream/manager.hpp"
#include "message/actor_test_util.hpp"

namespace kivo_client::stream {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTransport;
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;

constexpr std::uint32_t kSession = 7;
constexpr int kRounds = 64;

// Answers every SUB the client sends with stream id 100 + its position.
rt::Task<void> answer_subs(std::shared_ptr<FakeTransport::State> link, std::shared_ptr<bool> stop) {
  std::size_t seen = 0;
  std::uint16_t next_stream = 100;
  while (!*stop) {
    std::vector<Bytes> fresh;
    {
      std::lock_guard lk(link->m);
      fresh.assign(link->sent.begin() + static_cast<std::ptrdiff_t>(seen), link->sent.end());
      seen = link->sent.size();
    }
    for (const auto& f : fresh) {
      auto request = proto::WireFrame::decode(f);
      if (!request.ok() || request->header.msg_type != proto::msg::kSub) continue;
      auto body = kivo_core::codec::encode_postcard(proto::SubRespBody{0, next_stream++, 0});
      Bytes payload(3 + body.size());  // status 0, protocol version 1, then the body
      payload[2] = 1;
      std::copy(body.begin(), body.end(), payload.begin() + 3);
      FakeTransport::deliver(*link,
                             testing::encode_frame(proto::msg::kSubResp, payload, request->header.seq, kSession));
    }
    auto pause = rt::sleep(1ms);
    co_await pause;
  }
}

rt::Task<int> subscribe_then_receive(std::shared_ptr<FakeTransport::State> link) {
  auto starting = testing::start_actor(std::make_unique<FakeTransport>(link), testing::short_config(2000, 0));
  auto actor = co_await std::move(starting);
  auto cancels = rt::mpsc::channel<std::uint16_t>(kRounds);
  StreamManager manager(actor, kSession, std::move(cancels.first));
  auto stop = std::make_shared<bool>(false);
  auto responder = rt::spawn(answer_subs(link, stop));

  int delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto subscribing = manager.subscribe("quiet", static_cast<std::uint16_t>(round + 1), 0);
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed.ok()) break;
    auto [stream_id, rx] = std::move(subscribed).value();
    // The device's first message, before this task yields again.
    const std::uint8_t mark = static_cast<std::uint8_t>(round);
    FakeTransport::deliver(*link, testing::data_frame(stream_id, 1, Bytes{mark}));
    auto receiving = rt::timeout(2s, rx.recv());
    auto got = co_await receiving;
    if (got.ok() && got.value().ok() && *got.value().value() == Bytes{mark}) ++delivered;
  }
  *stop = true;
  co_await responder;
  co_return delivered;
}

TEST(StreamRegistration, FrameArrivingRightAfterSubscribeIsDelivered) {
  auto runtime = rt::Runtime::current_thread("registration-test");
  ASSERT_TRUE(runtime.ok());
  auto link = std::make_shared<FakeTransport::State>();
  auto delivered = runtime->block_on(subscribe_then_receive(link));
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(delivered.value(), kRounds);
}

}  // namespace
}  // namespace kivo_client::stream
