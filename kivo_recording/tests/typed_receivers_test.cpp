// The two typed receivers over channels the test feeds: every payload type's
// row end to end, the subscription receiver's lags and decode failures, the
// observation receiver's lag, undecodable payload and end, the drain's
// bound, and receives abandoned while they wait.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "kivo_core/codec/json.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/sdk/payload_types.hpp"
#include "receiver_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_core::codec::DataFormat;
using log_target::kSchemaDispatch;
using schema_dispatch::kDrainLimit;
using schema_dispatch::kPayloadOps;

template <class T>
concept WithHeader = std::same_as<decltype(T::header), schemas::FrameHeader>;

// A populated value of T (finite floats), its header stamped 1234 µs.
template <class T>
T sample(std::uint64_t seed) {
  kivo_core::codec::testing::RandomValues gen(seed, true);
  T v{};
  gen.fill(v);
  if constexpr (WithHeader<T>) v.header.timestamp_us = 1234;
  return v;
}

// Every row, through both receivers: the catalogue's JSON of the value, the
// header time as ns (none without a header), the same time read back from
// the JSON by source_timestamp_ns, and nothing logged.
TEST(TypedReceivers, EveryRowThroughAFakeBroadcast) {
  int rows = 0;
  int with_header = 0;
  kivo_sdk::testing::for_each_payload_type([&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto& ops = kPayloadOps<T>;
    SCOPED_TRACE(std::string(ops.name));
    const T value = sample<T>(0x5eed + ops.schema_id);
    const std::string expected = kivo_core::codec::encode_json(value);
    const std::optional<std::uint64_t> stamp = WithHeader<T> ? std::optional<std::uint64_t>(1234000) : std::nullopt;
    ScopedCapture cap(Level::Trace);
    auto sub = subscription_fed(ops, 4);
    auto obs = observation_fed(ops, 4);
    sub.send(postcard_of(value));
    obs.send(postcard_of(value));
    for (TypedReceiver* rx : {sub.rx.get(), obs.rx.get()}) {
      const auto got = receive(*rx);
      const auto& m = message_of(got);
      EXPECT_EQ(text_of(m.json), expected);
      EXPECT_EQ(m.source_timestamp_ns, stamp);
      EXPECT_EQ(schema_dispatch::source_timestamp_ns(ops.schema_id, m.json), stamp);
    }
    EXPECT_TRUE(cap->lines().empty());
    ++rows;
    with_header += WithHeader<T> ? 1 : 0;
  });
  EXPECT_EQ(rows, 119);
  EXPECT_EQ(with_header, 21);
}

// The header time of the decoded value and the one read from its JSON agree
// at the edges too: 0 and the overflow give none, the largest one converts.
TEST(TypedReceivers, HeaderTimeFromTheValueAgreesWithTheJson) {
  const auto& ops = kPayloadOps<schemas::ImuData>;
  for (const std::uint64_t us : {0ull, 1ull, 18446744073709551ull, 18446744073709552ull, ~0ull}) {
    SCOPED_TRACE(us);
    auto v = sample<schemas::ImuData>(us);
    v.header.timestamp_us = us;
    auto fed = subscription_fed(ops, 2);
    fed.send(postcard_of(v));
    ScopedCapture cap(Level::Warn);
    const auto got = receive(*fed.rx);
    const auto& m = message_of(got);
    const auto from_json = schema_dispatch::source_timestamp_ns(ops.schema_id, m.json);
    EXPECT_EQ(m.source_timestamp_ns, from_json);
    const auto warnings = cap->count_containing(Level::Warn, log_target::kSchemaDispatch,
                                                "Source timestamp overflows MCAP nanoseconds; using receive time");
    EXPECT_EQ(warnings, us > 18446744073709551ull ? 2u : 0u);
  }
}

// A log sink that feeds the channel while the receive reports a lag, so that
// one receive meets a second lag before it finds a message.
class FeedOnLag final : public kivo::log::Sink {
 public:
  FeedOnLag(StreamSender tx, int feeds) : tx_(std::move(tx)), feeds_(feeds) {}
  void write(const kivo::log::Record& r) override {
    lines_.push_back(std::string(r.message));
    if (r.level == Level::Warn && feeds_-- > 0) {
      for (int i = 0; i < 2; ++i) (void)tx_.send(postcard_of(std::uint32_t(100 + i)));
    }
  }
  std::vector<std::string> lines_;

 private:
  StreamSender tx_;
  int feeds_;
};

TEST(SubscriptionReceiver, TwoLagsThenAMessageInOneReceive) {
  const std::string device = "LAG-DEV-2";
  auto fed = subscription_fed(kPayloadOps<std::uint32_t>, 2, 0, device, "lagging");
  for (std::uint32_t i = 0; i < 3; ++i) fed.send(postcard_of(i));  // one overwritten
  auto sink = std::make_shared<FeedOnLag>(fed.tx, 1);
  kivo::log::ScopedSink scoped(sink, Level::Warn);
  const auto got = receive(*fed.rx);
  EXPECT_EQ(text_of(message_of(got).json), "100");
  const std::vector<std::string> warnings = {"Subscription for 'lagging' lagged 1 messages",
                                             "Subscription for 'lagging' lagged 2 messages"};
  EXPECT_EQ(sink->lines_, warnings);
  EXPECT_EQ(kivo_sdk::stream_stats::stream_stats_for(device, "lagging")->lagged(), 3u);
}

TEST(SubscriptionReceiver, ALagIsCountedEvenWithTheLogBelowWarn) {
  const std::string device = "LAG-DEV-OFF";
  auto fed = subscription_fed(kPayloadOps<std::uint32_t>, 2, 0, device, "quiet");
  for (std::uint32_t i = 0; i < 5; ++i) fed.send(postcard_of(i));
  ScopedCapture cap(Level::Error);
  EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), "3");
  EXPECT_TRUE(cap->lines().empty());
  EXPECT_EQ(kivo_sdk::stream_stats::stream_stats_for(device, "quiet")->lagged(), 3u);
}

// A payload that does not decode: one warning event naming the row's own
// schema ID, an encode error with the SDK error's text, and the next
// message delivered by the next receive.
TEST(SubscriptionReceiver, UndecodablePayloadsLogTheirRowsSchemaId) {
  struct Case {
    const schema_dispatch::PayloadOps* ops;
    unsigned id;
    std::string type_name;
    SharedBytes next;
    std::string next_json;
  };
  const Case cases[] = {
      {&kPayloadOps<schemas::TorqueCmdFrame>, 321, "kivo_core::schemas::generated::torque_cmd_frame::TorqueCmdFrame",
       postcard_of(schemas::TorqueCmdFrame{}), kivo_core::codec::encode_json(schemas::TorqueCmdFrame{})},
      {&kPayloadOps<schemas::Vec<double>>, 21, "Vec<f64>", postcard_of(schemas::Vec<double>{1.5}), "[1.5]"},
      {&kPayloadOps<bool>, 11, "bool", postcard_of(true), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name);
    auto fed = subscription_fed(*c.ops, 4);
    fed.send(shared({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    fed.send(c.next);
    ScopedCapture cap(Level::Warn);
    const std::string error = error_of(receive(*fed.rx));
    const std::string prefix = fmt::format("Deserialization error: Failed to deserialize {}: ", c.type_name);
    EXPECT_EQ(error.rfind("encode error: " + prefix, 0), 0u) << error;
    const auto lines = cap->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].target, log_target::kSchemaDispatch);
    EXPECT_EQ(lines[0].message, fmt::format("Subscription recv error schema_id={} error={}", c.id, error.substr(14)));
    EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), c.next_json);
  }
}

// Closed, aborted by the hub, or the channel gone: the end at once.
TEST(SubscriptionReceiver, EndsWithoutWaiting) {
  ScopedCapture cap(Level::Trace);
  {
    auto fed = subscription_fed(kPayloadOps<std::uint8_t>, 4);
    fed.send(postcard_of(std::uint8_t{1}));
    fed.aborted->store(true);
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(receive(*fed.rx)));
  }
  {
    auto fed = subscription_fed(kPayloadOps<std::uint8_t>, 4);
    fed.send(postcard_of(std::uint8_t{1}));
    { StreamSender gone = std::move(fed.tx); }
    EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), "1");
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(receive(*fed.rx)));
  }
  EXPECT_TRUE(cap->lines().empty());
}

// A little-endian resource: Vec<u8> records the bytes as they came; every
// other type fails each message with the layout refusal.
TEST(SubscriptionReceiver, LittleEndianResources) {
  auto bytes = subscription_fed(kPayloadOps<schemas::Vec<std::uint8_t>>, 4, 2);
  bytes.send(shared({1, 0, 255, 7}));
  EXPECT_EQ(text_of(message_of(receive(*bytes.rx)).json), "[1,0,255,7]");
  auto js = subscription_fed(kPayloadOps<schemas::JointState>, 4, 2);
  js.send(shared({1, 0, 255, 7}));
  ScopedCapture cap(Level::Warn);
  EXPECT_EQ(error_of(receive(*js.rx)),
            "encode error: Deserialization error: Failed to deserialize "
            "kivo_core::schemas::generated::joint_state::JointState from LE bytes: "
            "kivo_core::schemas::generated::joint_state::JointState does not support le_bytes deserialization");
}

TEST(ObservationReceiver, LagUndecodableAndEnd) {
  auto fed = observation_fed(kPayloadOps<std::uint32_t>, 4);
  for (std::uint32_t i = 0; i < 9; ++i) fed.send(postcard_of(i));  // 5 overwritten
  {
    ScopedCapture cap(Level::Trace);
    EXPECT_EQ(error_of(receive(*fed.rx)), "encode error: Internal error: Subscription lagged by 5 messages");
    EXPECT_TRUE(cap->contains(Level::Warn, "kivo_client::stream", "Stream receiver lagged by 5 messages"));
    EXPECT_EQ(cap->lines().size(), 1u);
  }
  EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), "5");
  fed.send(shared({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  {
    ScopedCapture cap(Level::Trace);
    for (std::uint32_t i = 6; i < 9; ++i) EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), std::to_string(i));
    EXPECT_EQ(error_of(receive(*fed.rx)), "encode error: Deserialization error: from client");
    EXPECT_TRUE(cap->lines().empty());
  }
  { StreamSender gone = std::move(fed.tx); }
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(receive(*fed.rx)));
}

// A JSON stream that does not read as T: the same error, with the decoder's debug line.
TEST(ObservationReceiver, JsonPayloadThatDoesNotParse) {
  auto fed = observation_fed(kPayloadOps<schemas::JointState>, 4, DataFormat::Json);
  fed.send(shared({'{', '}'}));
  ScopedCapture cap(Level::Debug);
  EXPECT_EQ(error_of(receive(*fed.rx)), "encode error: Deserialization error: from client");
  EXPECT_EQ(cap->count_containing(Level::Debug, "kivo_client::stream", "JSON deserialize error"), 1u);
}

// Which receives remain after a drain: the messages are their indices, a
// sentinel closes the queue.
std::uint32_t queued_until_sentinel(TypedReceiver& rx, const Fed& fed) {
  fed.send(postcard_of(std::uint32_t{0xffffffff}));
  std::uint32_t n = 0;
  for (;;) {
    const auto got = receive(rx);
    if (text_of(message_of(got).json) == "4294967295") return n;
    ++n;
  }
}

TEST(Drain, AtMost4096AndPastUndecodableMessages) {
  for (const bool observation : {false, true}) {
    SCOPED_TRACE(observation ? "observation" : "subscription");
    auto make = [&] {
      return observation ? observation_fed(kPayloadOps<std::uint32_t>, 8192)
                         : subscription_fed(kPayloadOps<std::uint32_t>, 8192);
    };
    {
      auto fed = make();
      for (std::uint32_t i = 0; i < 5000; ++i) fed.send(postcard_of(i));
      fed.rx->drain();
      EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), std::to_string(kDrainLimit));
      EXPECT_EQ(queued_until_sentinel(*fed.rx, fed), 5000 - kDrainLimit - 1);
    }
    {
      auto fed = make();
      fed.rx->drain();  // empty: returns at once
      fed.send(postcard_of(std::uint32_t{1}));
      fed.send(shared({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
      fed.send(postcard_of(std::uint32_t{2}));
      ScopedCapture cap(Level::Trace);
      fed.rx->drain();
      EXPECT_EQ(queued_until_sentinel(*fed.rx, fed), 0u);
      EXPECT_TRUE(cap->lines().empty());
    }
  }
}

// An observation stream's drain stops at a lag; a subscription's is told
// of it, warns, and goes on.
TEST(Drain, ALagStopsOnlyTheObservationDrain) {
  auto obs = observation_fed(kPayloadOps<std::uint32_t>, 4);
  auto sub = subscription_fed(kPayloadOps<std::uint32_t>, 4);
  for (std::uint32_t i = 0; i < 5; ++i) {  // one overwritten
    obs.send(postcard_of(i));
    sub.send(postcard_of(i));
  }
  ScopedCapture cap(Level::Warn);
  obs.rx->drain();
  sub.rx->drain();
  EXPECT_TRUE(cap->contains(Level::Warn, "kivo_client::stream", "Stream receiver lagged by 1 messages"));
  EXPECT_TRUE(cap->contains(Level::Warn, "kivo_sdk::subscription", "Subscription for 'topic' lagged 1 messages"));
  EXPECT_EQ(cap->lines().size(), 2u);
  EXPECT_EQ(text_of(message_of(receive(*obs.rx)).json), "1");  // nothing drained past the lag
  EXPECT_EQ(queued_until_sentinel(*sub.rx, sub), 0u);
}

TEST(TypedReceivers, AnAbandonedReceiveLosesNothing) {
  for (const bool observation : {false, true}) {
    SCOPED_TRACE(observation ? "observation" : "subscription");
    auto fed =
        observation ? observation_fed(kPayloadOps<std::uint32_t>, 8) : subscription_fed(kPayloadOps<std::uint32_t>, 8);
    abandon_receive(*fed.rx);
    fed.send(postcard_of(std::uint32_t{42}));
    EXPECT_EQ(text_of(message_of(receive(*fed.rx)).json), "42");
    EXPECT_EQ(queued_until_sentinel(*fed.rx, fed), 0u);
  }
}

}  // namespace
}  // namespace kivo_recording::testing
