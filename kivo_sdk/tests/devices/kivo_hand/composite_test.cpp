// The first-generation hand composite against FakeHand and the pty glove:
// path rules, publishing, the three producers, the realtime slot and its
// leases, disconnect.
#include "kivo_sdk/devices/kivo_hand/composite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "devices/kivo_hand/hand_rig.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_hand/resource_table.hpp"

namespace kivo_sdk::devices::kivo_hand {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::ClientError;
using kivo_core::codec::decode_postcard;
using kivo_core::codec::encode_postcard;
using kivo_testing::wait_until;
using testing::HandRig;
using testing::joint_command;
using testing::next_message;
using testing::Receiver;
using Clock = std::chrono::steady_clock;
namespace schemas = kivo_core::schemas;
namespace objects = ::kivo_hand::objects;

constexpr std::chrono::seconds kLong{10};

std::string text_of(const ClientError& e) { return e.debug_string(); }

// The values written to one object (each write is followed by a read-back).
std::vector<::kivo_hand::SdoValue> writes_to(const ::kivo_hand::testing::FakeHand& hand, ::kivo_hand::SdoKey key) {
  std::vector<::kivo_hand::SdoValue> out;
  for (const auto& r : hand.requests_for(key)) {
    if (r.write) out.push_back(*r.write);
  }
  return out;
}

// Rate writes of the realtime controller seen by joint 0.
std::size_t rate_writes(const ::kivo_hand::testing::FakeHand& hand) {
  return writes_to(hand, ::kivo_hand::joint_key(0, objects::kJointRealtimeRate)).size();
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(HandResourceTableTest, TwelveEntriesOnOneNode) {
  const auto caps = hand_capability();
  ASSERT_EQ(caps.resources.size(), 12U);
  const auto* states = caps.find("joint/states");
  ASSERT_NE(states, nullptr);
  EXPECT_EQ(states->schema_id, 0x211);
  EXPECT_TRUE(states->can_get());
  EXPECT_TRUE(states->can_sub());
  const auto* command = caps.find("joint_command");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->can_set());
  EXPECT_TRUE(command->can_pub());
  EXPECT_FALSE(command->can_get());
  ASSERT_NE(caps.find("tactile/diagnostics"), nullptr);
  EXPECT_EQ(caps.find("tactile/diagnostics")->schema_id, 0x221);
}

TEST(HandCompositeTest, PathRulesWithAGlove) {
  HandRig rig(true);
  auto& c = *rig.composite;
  struct Case {
    const char* path;
    ClientError error;
  };
  const Case refused[] = {
      {"tactile/status", ClientError::Protocol{"tactile/status is SUB-only; use subscribe()"}},
      {"joint/states", ClientError::Protocol{"joint/states is SUB-only; use subscribe()"}},
      {"tactile/pressure_frame", ClientError::PathNotFound{"tactile.pressure_frame"}},
      {"tactile.nothing", ClientError::PathNotFound{"tactile.nothing"}},
      {"joint_command", ClientError::PathNotFound{"joint_command"}},
      {"no_such_path", ClientError::PathNotFound{"no_such_path"}},
  };
  for (const auto& r : refused) {
    auto got = c.get(r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error(), r.error) << r.path << ": " << text_of(got.error());
  }
  auto dotted = c.get("tactile.handedness");
  auto slashed = c.get("tactile/handedness");
  ASSERT_TRUE(dotted && slashed);
  EXPECT_EQ(*dotted, *slashed);
  EXPECT_EQ(*decode_postcard<schemas::u8>(*dotted), 1);  // the fake glove's side
  ASSERT_GE(rig.glove->requests().size(), 2U);
  EXPECT_EQ(rig.glove->requests()[0].command, rig.glove->requests()[1].command);

  auto info = c.get("tactile/device_info");
  ASSERT_TRUE(info) << text_of(info.error());
  EXPECT_TRUE(decode_postcard<schemas::TactileGloveDeviceInfo>(*info));
  auto diagnostics = c.get("tactile/diagnostics");
  ASSERT_TRUE(diagnostics) << text_of(diagnostics.error());
  EXPECT_TRUE(decode_postcard<schemas::TactileGloveDiagnostics>(*diagnostics));

  auto temperature = c.get("temperature");
  ASSERT_TRUE(temperature);
  EXPECT_FLOAT_EQ(*decode_postcard<schemas::f32>(*temperature), 36.5F);
  auto side = c.get("handedness");
  ASSERT_TRUE(side);
  EXPECT_EQ(*decode_postcard<schemas::u8>(*side), 0);

  auto set = c.set("joint_command", joint_command(20));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), ClientError(ClientError::Unsupported{"SET not supported for joint_command"}));
  const std::pair<const char*, const char*> not_subscribable[] = {
      {"joint_command", "SUB not supported for joint_command"},
      {"tactile/device_info", "SUB not supported for tactile/device_info"},
      {"temperature", "SUB not supported for temperature"},
  };
  for (const auto& [path, text] : not_subscribable) {
    auto sub = c.subscribe(path);
    ASSERT_FALSE(sub) << path;
    EXPECT_EQ(sub.error(), ClientError(ClientError::Unsupported{text}));
  }
  auto pub = c.publish("tactile/status", joint_command(20));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error(), ClientError(ClientError::Unsupported{"PUB not supported for tactile/status"}));
}

TEST(HandCompositeTest, TactileItemsWithoutAGlove) {
  HandRig rig(false);
  for (const char* path : {"tactile/handedness", "tactile.device_info", "tactile/pressure_frame"}) {
    auto got = rig.composite->get(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), ClientError(ClientError::Protocol{"tactile_not_present"})) << path;
  }
  auto sub = rig.composite->subscribe("tactile/pressure_frame");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), ClientError(ClientError::Protocol{"tactile_not_present"}));
}

TEST(HandCompositeTest, PublishWritesOneFrameOfTwentyFiniteTargets) {
  HandRig rig(false);
  auto& c = *rig.composite;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  auto nan_command = joint_command(20);
  {
    schemas::HandJointCommand cmd;
    cmd.position.assign(20, 0.0);
    cmd.position[3] = std::numeric_limits<double>::quiet_NaN();
    nan_command = encode_postcard(cmd);
  }
  const Case refused[] = {
      {joint_command(19), "native: invalid argument: expected 20 position values, got 19"},
      {joint_command(21), "native: invalid argument: expected 20 position values, got 21"},
      {nan_command, "native: invalid argument: joint target 3 is not finite: nan"},
      {{0x01, 0xFF}, "decode: "},
  };
  for (const auto& r : refused) {
    auto sent = c.publish("joint_command", r.bytes);
    ASSERT_FALSE(sent) << r.error;
    auto* p = sent.error().get_if<ClientError::Protocol>();
    ASSERT_NE(p, nullptr) << text_of(sent.error());
    EXPECT_TRUE(p->message.starts_with(r.error)) << p->message;
  }
  EXPECT_TRUE(rig.hand->targets().empty());
  ASSERT_TRUE(c.publish("joint_command", joint_command(20, M_PI / 2)));
  ASSERT_EQ(rig.hand->targets().size(), 1U);
}

TEST(HandCompositeTest, ReadJointState) {
  HandRig rig(false);
  auto state = rig.composite->read_joint_state();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->header.seq, 0U);
  EXPECT_TRUE(state->header.frame_id.empty());
  EXPECT_GT(state->header.timestamp_us, 1'600'000'000'000'000ULL);
  EXPECT_EQ(state->position.size(), 20U);
  EXPECT_TRUE(state->velocity.empty());
  EXPECT_TRUE(state->effort.empty());
}

TEST(HandCompositeTest, JointStatesShareOneProducerAndOneController) {
  HandRig rig(false);
  auto& c = *rig.composite;
  auto first = c.subscribe("joint/states");
  ASSERT_TRUE(first) << text_of(first.error());
  EXPECT_EQ(first->second, kJointStatesStream);
  EXPECT_TRUE(c.state_stream_running());
  EXPECT_TRUE(wait_until([] { return has_thread("kivo_hand_state"); }));
  EXPECT_EQ(c.realtime_rate(), 1000.0);
  auto second = c.subscribe("joint/states");
  ASSERT_TRUE(second);
  EXPECT_EQ(rate_writes(*rig.hand), 1U);
  auto a = next_message<schemas::HandJointStates>(first->first);
  auto b = next_message<schemas::HandJointStates>(second->first);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->position.size(), 20U);

  // A C controller at another rate is refused; at the same rate it shares.
  auto other = c.attach_realtime_controller(true, 500.0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "invalid argument: a realtime controller is already active at 1000 Hz; close it (and any joint/states "
            "subscription that implicitly opened it) before attaching a 500 Hz controller, or open the realtime "
            "controller before subscribing to joint/states");
  auto same = c.attach_realtime_controller(true, 1000.0);
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(rate_writes(*rig.hand), 1U);
  ASSERT_TRUE((*same)->set_target_position({}));
  EXPECT_EQ(rig.hand->targets().size(), 1U);
}

// Two seconds of frames: every one numbered one past the last, 20 positions,
// never more than the 1 ms pacing allows. Every frame was sent after the
// subscription, one pacing step after the one before it, so by any moment
// no more frames have arrived than whole milliseconds since the subscription,
// plus one: the bound holds however late the frames are read. A machine so
// loaded that the producer misses its deadlines loses frames (it never
// catches up), so the lower bound, half the paced rate, is asked of the best
// of three windows. A starved reader that falls behind counts the frames the
// channel overwrote for it.
TEST(HandCompositeTest, TwoSecondsOfJointStates) {
  HandRig rig(false);
  const auto subscribed = Clock::now();
  auto sub = rig.composite->subscribe("joint/states");
  ASSERT_TRUE(sub);
  auto& rx = sub->first;
  auto first = rx.blocking_recv();
  ASSERT_TRUE(first);
  std::uint32_t seq = decode_postcard<schemas::HandJointStates>(**first)->header.seq;
  std::size_t received = 1;
  std::size_t best = 0;
  for (int window = 0; window < 3 && best < 1000; ++window) {
    std::size_t frames = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      auto got = rx.blocking_recv();
      // A reader starved of CPU for a second falls behind the channel: the
      // frames it missed were sent all the same, numbered in between.
      if (!got && got.error().is_lagged()) {
        seq += static_cast<std::uint32_t>(got.error().skipped);
        frames += got.error().skipped;
        continue;
      }
      ASSERT_TRUE(got) << "closed";
      auto m = decode_postcard<schemas::HandJointStates>(**got);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->header.seq, seq + 1);
      ASSERT_EQ(m->position.size(), 20U);
      seq = m->header.seq;
      ++frames;
    }
    received += frames;
    const auto paced = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - subscribed).count() + 1;
    EXPECT_LE(received, static_cast<std::size_t>(paced)) << "window " << window;
    best = std::max(best, frames);
  }
  EXPECT_GE(best, 1000U);
}

// The slot's controller is detached by its last lease; the session keeps it
// while the C side or a stream holds one.
TEST(HandCompositeTest, LeasesDecideTheSlot) {
  HandRig rig(false);
  auto& c = *rig.composite;
  auto held = c.attach_realtime_controller(true, 500.0);
  ASSERT_TRUE(held) << held.error().to_string();
  auto sub = c.subscribe("joint/states");
  ASSERT_TRUE(sub) << text_of(sub.error());
  std::optional<Receiver> rx(std::move(sub->first));
  EXPECT_EQ(c.realtime_rate(), 500.0);
  EXPECT_EQ(rate_writes(*rig.hand), 1U);

  // The C controller's close: its lease, then the slot, while the stream runs on.
  held->release();
  EXPECT_FALSE(*held);
  EXPECT_EQ(c.realtime_rate(), 500.0);
  ASSERT_TRUE(c.close_realtime_controller());
  EXPECT_EQ(c.realtime_rate(), std::nullopt);
  EXPECT_TRUE(next_message<schemas::HandJointStates>(*rx));

  // A new controller attaches while the stream's lease is out; the end of
  // that old lease leaves the new one alone.
  auto fresh = c.attach_realtime_controller(true, 250.0);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  rx.reset();
  ASSERT_TRUE(wait_until([&] { return !c.state_stream_running(); }, kLong));
  EXPECT_EQ(c.realtime_rate(), 250.0);
  fresh->release();
  EXPECT_EQ(c.realtime_rate(), std::nullopt);
}

TEST(HandCompositeTest, IdleJointStatesEndAndDetachTheImplicitController) {
  HandRig rig(false);
  auto& c = *rig.composite;
  {
    auto sub = c.subscribe("joint/states");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(next_message<schemas::HandJointStates>(sub->first));
  }
  const auto dropped = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !c.state_stream_running() && !c.realtime_rate(); }, kLong));
  EXPECT_GE(Clock::now() - dropped, std::chrono::milliseconds(450));
  // The next subscription starts it again.
  auto again = c.subscribe("joint/states");
  ASSERT_TRUE(again);
  EXPECT_TRUE(next_message<schemas::HandJointStates>(again->first));
  EXPECT_EQ(rate_writes(*rig.hand), 2U);
}

TEST(HandCompositeTest, TactileStatusWithoutAGlove) {
  HandRig rig(false);
  auto sub = rig.composite->subscribe("tactile/status");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->second, kTactileStatusStream);
  auto& rx = sub->first;
  auto at_once = rx.try_recv();
  ASSERT_TRUE(at_once) << "the first status is there on return";
  auto status = decode_postcard<schemas::TactileGloveStatus>(**at_once);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, 0);
  EXPECT_EQ(status->last_frame_age_ms, 0U);
  EXPECT_TRUE(wait_until([] { return has_thread("kivo_hand_tacti"); }));
  // Then the producer's, 50 ms apart.
  std::vector<Clock::time_point> seen;
  for (int n = 0; n < 4; ++n) {
    auto m = next_message<schemas::TactileGloveStatus>(rx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, 0);
    EXPECT_EQ(m->last_frame_age_ms, 0U);
    seen.push_back(Clock::now());
  }
  for (std::size_t n = 2; n < seen.size(); ++n) EXPECT_GE(seen[n] - seen[n - 1], std::chrono::milliseconds(35));
}

::kivo_hand::TactileDataFrame glove_frame(std::uint32_t sequence) {
  ::kivo_hand::TactileDataFrame f;
  f.sequence = sequence;
  f.timestamp_ms = 5000 + sequence;
  f.handedness = 1;
  for (std::size_t i = 0; i < f.pressures.size(); ++i) f.pressures[i] = static_cast<float>(i) * 0.5F;
  return f;
}

TEST(HandCompositeTest, PressureFramesFromTheGlove) {
  HandRig rig(true);
  auto& c = *rig.composite;
  std::optional<Receiver> rx;
  {
    auto sub = c.subscribe("tactile/pressure_frame");
    ASSERT_TRUE(sub) << text_of(sub.error());
    EXPECT_EQ(sub->second, kPressureFrameStream);
    rx.emplace(std::move(sub->first));
  }
  EXPECT_TRUE(c.tactile_drain_running());
  std::optional<schemas::TactileGloveFrame> got;
  ASSERT_TRUE(wait_until(
      [&] {
        rig.glove->send(::kivo_hand::testing::encode_tactile_data(glove_frame(7)));
        got = next_message<schemas::TactileGloveFrame>(*rx, std::chrono::milliseconds(100));
        return got.has_value();
      },
      kLong));
  EXPECT_EQ(got->sequence, 7U);
  EXPECT_EQ(got->timestamp_ms, 5007U);
  EXPECT_EQ(got->handedness, 1);
  ASSERT_EQ(got->pressure.size(), 768U);
  EXPECT_FLOAT_EQ(got->pressure[767], 383.5F);

  // A frame was taken: the status reads attached, with a small age.
  auto status_sub = c.subscribe("tactile/status");
  ASSERT_TRUE(status_sub);
  auto status = next_message<schemas::TactileGloveStatus>(status_sub->first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, 1);
  EXPECT_LT(status->last_frame_age_ms, 5000U);

  // The drain and the glove's stream stop about 500 ms after the last receiver.
  rx.reset();
  const auto dropped = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !c.tactile_drain_running(); }, kLong));
  EXPECT_GE(Clock::now() - dropped, std::chrono::milliseconds(450));
  // A frame sent while stopped is not queued: after a new start the first
  // frame through is a later one.
  rig.glove->send(::kivo_hand::testing::encode_tactile_data(glove_frame(8)));
  ASSERT_TRUE(c.get("tactile/handedness"));  // everything sent before was read
  auto again = c.subscribe("tactile/pressure_frame");
  ASSERT_TRUE(again);
  std::optional<schemas::TactileGloveFrame> next;
  ASSERT_TRUE(wait_until(
      [&] {
        rig.glove->send(::kivo_hand::testing::encode_tactile_data(glove_frame(9)));
        next = next_message<schemas::TactileGloveFrame>(again->first, std::chrono::milliseconds(100));
        return next.has_value();
      },
      kLong));
  EXPECT_EQ(next->sequence, 9U);
}

TEST(HandCompositeTest, DisconnectClosesEverything) {
  HandRig rig(true);
  auto& c = *rig.composite;
  const auto control = ::kivo_hand::joint_key(0, objects::kJointControl);
  const auto control_writes = writes_to(*rig.hand, control).size();
  ScopedCapture log(Level::Warn);
  ASSERT_TRUE(c.disconnect());
  EXPECT_FALSE(c.is_connected());
  EXPECT_TRUE(c.hand_session_closed());
  const ClientError disconnected = ClientError::Disconnected{};
  EXPECT_EQ(c.get("temperature").error(), disconnected);
  EXPECT_EQ(c.set("joint_command", joint_command(20)).error(), disconnected);
  EXPECT_EQ(c.subscribe("joint/states").error(), disconnected);
  EXPECT_EQ(c.publish("joint_command", joint_command(20)).error(), disconnected);
  EXPECT_EQ(c.enable_all().error().to_string(), "hand session is closed (device was disconnected)");
  EXPECT_EQ(c.attach_realtime_controller(false, 1000).error().to_string(),
            "hand session is closed (device was disconnected)");
  EXPECT_EQ(c.read_joint_state().error().to_string(), "hand session is closed (device was disconnected)");
  // The joints were disabled on the way out.
  const auto writes = writes_to(*rig.hand, control);
  ASSERT_EQ(writes.size(), control_writes + 1);
  EXPECT_EQ(writes.back(), ::kivo_hand::SdoValue::U16(::kivo_hand::objects::kControlDisable));
  EXPECT_EQ(log->count_containing(Level::Warn, kCompositeLogTarget, "still referenced"), 0U);
  EXPECT_TRUE(c.disconnect());  // once is enough
}

TEST(HandCompositeTest, DisconnectWithAStreamClosesWhenItEnds) {
  HandRig rig(false);
  auto& c = *rig.composite;
  auto sub = c.subscribe("joint/states");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(c.disconnect());
  // The stream's producer ends at its next pass and its lease closes the session.
  ASSERT_TRUE(wait_until([&] { return c.hand_session_closed() && !c.state_stream_running(); }, kLong));
}

TEST(HandCompositeTest, DisconnectWhileTheCSideHoldsTheController) {
  HandRig rig(false);
  auto& c = *rig.composite;
  auto held = c.attach_realtime_controller(true, 1000.0);
  ASSERT_TRUE(held);
  {
    ScopedCapture log(Level::Warn);
    ASSERT_TRUE(c.disconnect());
    EXPECT_TRUE(log->contains(Level::Warn, kCompositeLogTarget,
                              "[HANDSN01] kivo_hand disconnect: realtime controller still referenced; USB claim will "
                              "release after the realtime controller stops"));
  }
  EXPECT_FALSE(c.hand_session_closed());
  EXPECT_TRUE(c.close_realtime_controller().error().is<::kivo_hand::HandError::SessionClosed>());
  held->release();
  EXPECT_TRUE(c.hand_session_closed());
}

TEST(HandCompositeTest, TransportFailureEndsTheStreamsAndTheConnection) {
  HandRig rig(true);
  auto& c = *rig.composite;
  rig.hand->start_pdo_stream(::kivo_hand::kPdoReadPositions, std::chrono::milliseconds(1));
  auto status = c.subscribe("tactile/status");
  auto states = c.subscribe("joint/states");
  ASSERT_TRUE(status && states);
  ASSERT_TRUE(next_message<schemas::HandJointStates>(states->first));
  ScopedCapture log(Level::Warn);
  rig.hand->fail_reads(::kivo_hand::HandTransportError::Disconnected{});
  // Both streams end: what is queued drains, then the channel is closed.
  for (Receiver* rx : {&states->first, &status->first}) {
    ASSERT_TRUE(wait_until([&] {
      auto r = rx->try_recv();
      return !r && r.error().kind == kivo::rt::broadcast::TryRecvError::Kind::Closed;
    }));
  }
  EXPECT_FALSE(c.is_connected());
  EXPECT_TRUE(log->contains(Level::Warn, kCompositeLogTarget, "[HANDSN01] kivo_hand link lost: streams ended"));
  ASSERT_TRUE(wait_until([&] { return !c.state_stream_running(); }));
  EXPECT_EQ(c.subscribe("joint/states").error(), ClientError(ClientError::Disconnected{}));
  // Disconnecting the lost hand still closes its session.
  ASSERT_TRUE(c.disconnect());
  EXPECT_TRUE(c.hand_session_closed());
}

TEST(HandCompositeTest, ReleasingTheCompositeDisconnectsAndJoinsItsProducers) {
  HandRig rig(true);
  auto status = rig.composite->subscribe("tactile/status");
  auto states = rig.composite->subscribe("joint/states");
  ASSERT_TRUE(status && states);
  std::weak_ptr<ZuveZaveComposite> watch = rig.composite;
  rig.composite.reset();
  EXPECT_TRUE(watch.expired());
  // The producers let go of their senders: both streams end.
  ASSERT_TRUE(wait_until([&] {
    auto r = states->first.try_recv();
    return !r && r.error().kind == kivo::rt::broadcast::TryRecvError::Kind::Closed;
  }));
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand
