// A device action on the native link against a fake link that answers each
// SET with a frame the test chooses.
#include <gtest/gtest.h>

#include <optional>

#include "kivo_client/backend/native/protocol_ops.hpp"
#include "kivo_client/device/connection.hpp"
#include "message/actor_test_util.hpp"

namespace kivo_client {
namespace {

namespace proto = kivo_core::proto;
namespace ops = device::protocol_client;
using testing::Bytes;
using testing::FakeTransport;

constexpr std::uint32_t kSession = 9;

class ActionReplyTest : public ::testing::Test {
 protected:
  // Answers every request with `type` and `payload`; `corrupt` flips the
  // last byte of the answer (its checksum).
  void answer_with(std::uint8_t type, Bytes payload, bool corrupt = false) {
    link_->direct = true;
    link_->on_send = [link = link_.get(), type, payload, corrupt](const Bytes& f) {
      const auto h = proto::WireHeader::decode(f).value();
      Bytes answer = testing::encode_frame(type, payload, h.seq, kSession);
      if (corrupt) answer.back() ^= 0xFF;
      FakeTransport::deliver(*link, answer);
    };
  }

  std::optional<ClientError> action(std::uint64_t timeout_ms) {
    auto session = std::make_shared<device::SessionCell>();
    device::ProtocolClient client{
        .actor = runtime_
                     .block_on(testing::start_actor(std::make_unique<FakeTransport>(link_),
                                                    testing::short_config(timeout_ms, 0)))
                     .value(),
        .runtime = runtime_.handle(),
        .stream_manager = std::nullopt,
        .session = session,
        .time_sync_lock = {},
        .time_offset = {},
    };
    session->write([](device::SessionState& s) {
      s.session_id = kSession;
      s.state = device::SessionPhase::Established;
    });
    const Bytes value{1};
    auto r = ops::action(client, 7, 0, value);
    sent_ = link_->sent;
    if (r) return std::nullopt;
    return r.error();
  }

  kivo::rt::Runtime runtime_ =
      kivo::rt::Runtime::multi_thread({.thread_name = "action-test", .worker_threads = 2}).value();
  std::shared_ptr<FakeTransport::State> link_ = std::make_shared<FakeTransport::State>();
  std::vector<Bytes> sent_;
};

TEST_F(ActionReplyTest, RepliesAreCheckedInOrder) {
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes payload;
    std::optional<ClientError> expected;
    bool corrupt = false;
    std::uint64_t timeout_ms = 2000;
  };
  const Case cases[] = {
      {"accepted", proto::msg::kSetResp, {0, 0, 0}, std::nullopt},
      // The actor completes a request only with a response type (0x24 is
      // none: it is logged and the request times out).
      {"another response type",
       proto::msg::kGetResp,
       {0, 0, 0},
       ClientError::Protocol{"Unexpected response type: expected 0x23, got 0x21"}},
      {"status 3", proto::msg::kSetResp, {3, 0, 0}, ClientError::Protocol{"Server error: 3"}},
      {"status 300", proto::msg::kSetResp, {0x2C, 0x01, 0}, ClientError::Protocol{"Server error: 300"}},
      {"short prefix", proto::msg::kSetResp, {0}, ClientError::from_protocol_error(ProtocolError::DeserializeError{})},
      // A damaged answer counts as lost: without retransmissions the request
      // runs out of time.
      {"checksum wrong", proto::msg::kSetResp, {0, 0, 0}, ClientError::OperationTimeout{}, true, 200},
  };
  for (const auto& c : cases) {
    link_ = std::make_shared<FakeTransport::State>();
    answer_with(c.type, c.payload, c.corrupt);
    const auto got = action(c.timeout_ms);
    EXPECT_EQ(got, c.expected) << c.what << ": " << (got ? got->to_string() : "ok");
    ASSERT_EQ(sent_.size(), 1u) << c.what;
    const auto request = proto::WireFrame::decode(sent_[0]).value();
    EXPECT_EQ(request.header.msg_type, proto::msg::kSet) << c.what;
    EXPECT_EQ(request.payload().back(), 1u) << c.what;  // the value after the SET prefix
  }
}

}  // namespace
}  // namespace kivo_client
