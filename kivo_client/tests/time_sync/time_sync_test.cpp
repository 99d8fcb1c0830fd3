// Time synchronisation: the measurement arithmetic, the clock-jump check
// through the clock seam, the exchange against a skewed emulator clock and a
// scripted device, and the automatic task.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "kivo_client/time_sync/time_sync.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/session_test_util.hpp"

namespace kivo_client::time_sync {
namespace {

using namespace testing::session_names;
using testing::ScriptedDevice;
using testing::short_options;

// Checks that a time exchange yields the right offset, refuses a measurement taken across a step
// of the wall clock, and leaves the offset cell alone when it fails. The pure functions measure
// and clock_jump are tested with tables of numbers. Whole exchanges then run on a connection's
// runtime, against an emulator with SeamClock supplying the host's readings, or against a scripted
// device whose mode picks the bad answer. Connecting already performs one synchronisation, so a
// test that counts frames either includes that one or takes a baseline after start().
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The conversion is modulo 2^64, so u(kMin) is 2^63, which measure must read back as the signed
// minimum.
constexpr std::uint64_t u(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The cell is shared, so a test keeps its own pointer and can read the value after the exchange
// has finished.
OffsetCell cell(std::int64_t v = 0) { return std::make_shared<std::atomic<std::int64_t>>(v); }

// The drift is ((t1 + t4) - (t2 + t3)) / 2, and the second expected value is the last offset plus
// that drift. In the first row 2,001,000 - 2,001,300 = -300, which gives -150.
TEST(MeasureTest, DriftAndCumulativeOffset) {
  struct Case {
    const char* name;
    std::uint64_t t1, t2, t3, t4;
    std::int64_t last;
    Measurement expected;
  };
  // Sums must be formed wider than 64 bits and clamped only at the end. In the "past the minimum"
  // row the halved difference is kMax - kMin = 2^64 - 1, which clamps to kMax, while the "past the
  // maximum" row gives exactly -kMax and needs no clamping.
  const Case cases[] = {
      {"example", 1'000'000, 1'000'600, 1'000'700, 1'001'000, 0, {-150, -150}},
      {"sum 3 truncates toward zero", 0, 2, 1, 0, 0, {-1, -1}},
      {"sum -3 truncates toward zero", 2, 0, 0, 1, 0, {1, 1}},
      {"adds to the last offset", 1'000'000, 1'000'600, 1'000'700, 1'001'000, 5'000'000, {-150, 4'999'850}},
      {"saturates at the maximum", 1'000, 0, 0, 1'000, kMax - 10, {1'000, kMax}},
      {"saturates at the minimum", 0, 1'000, 1'000, 0, kMin + 10, {-1'000, kMin}},
      // Device times whose signed sum leaves 64 bits.
      {"device sum past the maximum", 0, u(kMax), u(kMax), 0, 0, {-kMax, -kMax}},
      {"device sum past the minimum", u(kMax), u(kMin), u(kMin), u(kMax), 0, {kMax, kMax}},
      // A u64 above the signed maximum reads as negative.
      {"u64 max reads as -1", 0, ~std::uint64_t{0}, ~std::uint64_t{0}, 0, 0, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure(c.t1, c.t2, c.t3, c.t4, c.last), c.expected) << c.name;
  }
}

// A measurement is refused when t4 - t1 differs from the monotonic round trip by more than 50,000
// us. With a wall step of 60,000, a round trip of 10,000 is still accepted and 9,999 is not. A
// step backwards is reported with its negative sign.
TEST(MeasureTest, ClockJumpLimit) {
  struct Case {
    std::uint64_t t1, t4;
    std::int64_t rtt;
    std::optional<std::int64_t> jump;  // the wall-clock step reported, when refused
  };
  const Case cases[] = {
      {1'000'000, 1'060'000, 10'000, std::nullopt},  // difference 50,000
      {1'000'000, 1'060'000, 9'999, 60'000},         // 50,001
      {1'060'000, 1'000'000, 0, -60'000},            // stepped back
      {1'000'000, 1'000'500, 450, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = clock_jump(c.t1, c.t4, c.rtt);
    ASSERT_EQ(e.has_value(), c.jump.has_value()) << c.t1 << " " << c.t4 << " " << c.rtt;
    if (e) {
      EXPECT_EQ(*e, ClientError(ClientError::ClockJump{*c.jump, c.rtt}));
    }
  }
}

// The clock seam: the first wall reading is `t1` (or the real clock), later
// ones `t4` (or the real clock moved by `step_us`); the monotonic clock is
// real, or advances by exactly `rtt` per reading.
class SeamClock final : public SyncClock {
 public:
  // A given `t4` takes precedence over `step_us`, so the step matters only when `t4` is empty.
  SeamClock(std::optional<std::uint64_t> t1, std::optional<std::uint64_t> t4, std::int64_t step_us,
            std::optional<std::chrono::microseconds> rtt)
      : t1_(t1), t4_(t4), step_(step_us), rtt_(rtt) {}
  // The first call counts as T1 and each later one as T4, so an instance serves a single exchange.
  // The sum is formed signed so that a negative step works too.
  std::uint64_t wall_us() override {
    if (wall_reads_++ == 0) return t1_.value_or(wall_clock_us());
    return t4_.value_or(static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_clock_us()) + step_));
  }
  // The counter is read before it is incremented, so the readings are start, start + rtt, start +
  // 2 * rtt, and two successive ones differ by exactly `rtt`.
  rt::Instant monotonic() override {
    if (!rtt_) return rt::Clock::now();
    return start_ + *rtt_ * (mono_reads_++);
  }

 private:
  std::optional<std::uint64_t> t1_, t4_;
  std::int64_t step_;
  std::optional<std::chrono::microseconds> rtt_;
  int wall_reads_ = 0;
  int mono_reads_ = 0;
  rt::Instant start_ = rt::Clock::now();
};

class TimeSyncTest : public ::testing::Test {
 protected:
  // Must run before exchange_with, which dereferences conn_ and its session id. A negative skew
  // puts the device's clock behind the host's.
  void start(std::int64_t skew_us = 0) {
    auto o = testing::emulator_options();
    o.clock_skew_us = skew_us;
    device_ = testing::start_emulator(std::move(o));
    ASSERT_TRUE(device_);
    auto c = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), short_options());
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    conn_.emplace(std::move(c).value());
  }
  // Takes the offset cell from the test, so the result can be checked against a known starting
  // value.
  kivo::Result<TimeSyncResult, ClientError> exchange_with(std::shared_ptr<SyncClock> clock, OffsetCell offset) {
    return testing::run_on(conn_->client().runtime,
                           exchange(conn_->actor_handle(), std::move(offset), *conn_->session_id(), std::move(clock)));
  }

  // Members are destroyed in reverse order: the connection goes first, then the device, and the
  // log capture last, so it also covers their shutdown.
  kivo::log::ScopedCapture log_{Level::Trace};
  std::unique_ptr<sim::Device> device_;
  std::optional<ProtocolConnection> conn_;
};

TEST_F(TimeSyncTest, OffsetOfAClockFiveSecondsBehind) {
  start(-5'000'000);
  // One line is already there before sync_time is called, because connecting synchronises the
  // clock.
  EXPECT_TRUE(log_->count_containing(Level::Debug, "kivo_client::device", "Time synchronized: offset=") == 1);
  EXPECT_EQ(log_->count_containing(Level::Debug, "kivo_client::time_sync", "Time sync: T1="), 1u);
  auto r = conn_->sync_time();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_GE(r->rtt_us, 0);
  // Uneven travel times shift the offset by no more than the round trip, and the extra 1 allows
  // for the truncating division.
  EXPECT_LE(std::llabs(r->offset_us - 5'000'000), r->rtt_us + 1) << "offset " << r->offset_us << " rtt " << r->rtt_us;
  EXPECT_EQ(device_->session()->applied_offset_us, r->offset_us);
  const auto applies = device_->frames(sim::is_rx(msg::kTimeApply));
  // One apply comes from connecting and one from sync_time. By the second, the device is already
  // corrected and the drift is near zero, so an offset still close to 5,000,000 shows that the
  // running total is sent, not the drift.
  ASSERT_EQ(applies.size(), 2u);
  auto body = proto::decode_body<proto::TimeApplyReqBody>(applies.back().payload());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->offset_us, r->offset_us);
}

// Only the later wall readings are moved, by one second, while the monotonic clock stays real. The
// refusal must come before anything is sent to the device or stored in the cell.
TEST_F(TimeSyncTest, ClockStepDuringTheMeasurementIsAClockJump) {
  start();
  const auto offset = cell(1234);
  const std::size_t applies = device_->count(sim::is_rx(msg::kTimeApply));
  auto r = exchange_with(std::make_shared<SeamClock>(std::nullopt, std::nullopt, 1'000'000, std::nullopt), offset);
  ASSERT_FALSE(r.ok());
  const auto* jump = r.error().get_if<ClientError::ClockJump>();
  ASSERT_TRUE(jump) << r.error().to_string();
  // Subtracting the monotonic time leaves just the injected step, whatever the real round trip
  // was.
  EXPECT_NEAR(static_cast<double>(jump->utc_delta_us - jump->mono_delta_us), 1'000'000.0, 50'000.0);
  EXPECT_GE(jump->mono_delta_us, 0);
  EXPECT_EQ(device_->count(sim::is_rx(msg::kTimeApply)), applies);
  EXPECT_EQ(offset->load(), 1234);
}

// Repeats the limit from the table through a whole exchange: the wall clock moves 60,000 us, so a
// round trip of 10,000 leaves 50,000 and passes, while 9,999 leaves 50,001 and is refused.
TEST_F(TimeSyncTest, ClockJumpLimitThroughTheSeam) {
  start();
  for (const auto& [rtt, jumped] : {std::pair{10'000us, false}, std::pair{9'999us, true}}) {
    SCOPED_TRACE(rtt.count());
    const std::size_t applies = device_->count(sim::is_rx(msg::kTimeApply));
    const auto offset = cell();
    auto r = exchange_with(std::make_shared<SeamClock>(1'000'000, 1'060'000, 0, rtt), offset);
    EXPECT_EQ(r.ok(), !jumped) << (r.ok() ? "" : r.error().to_string());
    // An accepted measurement sends one apply, a refused one sends none.
    EXPECT_EQ(device_->count(sim::is_rx(msg::kTimeApply)), applies + (jumped ? 0 : 1));
    if (r) {
      EXPECT_EQ(r->rtt_us, rtt.count());
      EXPECT_EQ(r->t4_us, 1'060'000u);
      EXPECT_EQ(offset->load(), r->offset_us);
    } else {
      EXPECT_EQ(r.error(), ClientError(ClientError::ClockJump{60'000, 9'999}));
    }
  }
}

// Connects by itself instead of through start(), because the interval has to be in the options
// before connecting.
TEST_F(TimeSyncTest, AutomaticSyncRepeatsAndSkipsOnceTheSessionIsGone) {
  auto o = testing::emulator_options();
  device_ = testing::start_emulator(std::move(o));
  ASSERT_TRUE(device_);
  auto options = short_options();
  options.auto_time_sync_interval = 100ms;
  auto c = ProtocolConnection::connect_udp_addr(device_->udp_endpoint(), options);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // The first of the three requests belongs to connecting, so at least two come from the automatic
  // task.
  ASSERT_TRUE(device_->wait_count(sim::is_rx(msg::kTimeSync), 3, 5s));
  EXPECT_TRUE(wait_until(
      [&] { return log_->count_containing(Level::Debug, "kivo_client::device", "auto time sync: offset=") >= 2; }));

  // A failed round must only produce a warning. The task has to keep ticking, since the last check
  // below depends on later ticks.
  device_->add_fault({sim::FaultKind::Status, msg::kTimeSyncResp, 1, 5});
  const std::string failed =
      fmt::format("auto time sync failed (will retry on next tick): {}", ClientError::from_status(5).to_string());
  EXPECT_TRUE(wait_until([&] { return log_->contains(Level::Warn, "kivo_client::device", failed); }));

  device_->add_fault({sim::FaultKind::Status, msg::kHeartbeatResp, 1, 7});
  EXPECT_TRUE(wait_until([&] {
    // Two skipped rounds, not one, show that the task goes on ticking after the session has
    // closed.
    return log_->count_containing(Level::Debug, "kivo_client::device", "auto sync skipped: session closed") >= 2;
  }));
}

// ---- scripted device ------------------------------------------------------------------

TEST(ScriptedTimeSyncTest, DeviceAnswersTheExchangeCannotUse) {
  enum class Mode { Normal, WrongType, ApplyRefused, ShortBody, HugeTimes };
  // The device's handler and the test body share these three values, hence the atomics. The mode
  // starts as Normal so that the synchronisation done while connecting succeeds.
  std::atomic<Mode> mode{Mode::Normal};
  std::atomic<std::uint64_t> t1{0};
  std::atomic<std::int64_t> applied{0};
  ScriptedDevice dev([&](const proto::WireFrame& f) -> std::optional<std::vector<testing::Bytes>> {
    const auto& h = f.header;
    if (h.msg_type == msg::kTimeApply) {
      // The offset is recorded before the mode is looked at, so a refused apply is noted as well.
      if (auto b = proto::decode_body<proto::TimeApplyReqBody>(f.payload())) applied = b->offset_us;
      if (mode == Mode::ApplyRefused) return std::vector<testing::Bytes>{testing::answer(h, 4)};
      return std::nullopt;
    }
    if (h.msg_type != msg::kTimeSync) return std::nullopt;
    if (auto b = proto::decode_body<proto::TimeSyncReqBody>(f.payload())) t1 = b->t1_us;
    switch (mode.load()) {
      case Mode::WrongType: return std::vector<testing::Bytes>{testing::answer(h, 0, {}, 0x01, msg::kHeartbeatResp)};
      case Mode::ShortBody: return std::vector<testing::Bytes>{testing::answer(h, 0, {1, 2})};
      case Mode::HugeTimes:
        return std::vector<testing::Bytes>{
            testing::answer(h, 0, testing::postcard(proto::TimeSyncRespBody{0, u(kMax), u(kMax)}))};
      default: return std::nullopt;
    }
  });
  auto c = ProtocolConnection::connect_udp_addr(dev.endpoint(), short_options());
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  const auto runtime = c->client().runtime;
  const auto sid = ScriptedDevice::kSessionId;

  struct Case {
    Mode mode;
    ClientError error;
  };
  const Case failures[] = {
      {Mode::WrongType, ClientError::from_protocol_error(ProtocolError::UnexpectedResponse{0x0D, 0x05})},
      {Mode::ApplyRefused, ClientError::from_status(4)},
      {Mode::ShortBody, ClientError::from_protocol_error(ProtocolError::DeserializeError{})},
  };
  // Each failure must leave the cell at 77. ApplyRefused is the telling case: the measurement
  // itself succeeded, so the cell may be written only after the device has accepted the offset.
  for (const auto& f : failures) {
    mode = f.mode;
    const auto offset = cell(77);
    auto r = testing::run_on(runtime, exchange(c->actor_handle(), offset, sid));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.error);
    EXPECT_EQ(offset->load(), 77);
  }

  mode = Mode::HugeTimes;
  const auto offset = cell();
  auto r = testing::run_on(runtime, exchange(c->actor_handle(), offset, sid));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // 2 * kMax does not fit in 64 bits, so the expected value is worked out in 128. With t1 = 1,000
  // and t4 = 3,000 it would be 2,000 - kMax, which fits again.
  const __int128 expected = (static_cast<__int128>(t1.load()) + r->t4_us - 2 * static_cast<__int128>(kMax)) / 2;
  EXPECT_TRUE(r->offset_us == static_cast<std::int64_t>(expected)) << r->offset_us;
  EXPECT_EQ(applied.load(), r->offset_us);
  EXPECT_EQ(offset->load(), r->offset_us);
}

}  // namespace
}  // namespace kivo_client::time_sync
