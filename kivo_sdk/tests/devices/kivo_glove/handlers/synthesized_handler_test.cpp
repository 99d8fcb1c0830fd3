// The synthesized topics: consumer registration, one publish per new result
// object, draining, lag, the end of a task, and with the hand_joint_angles
// task the outputs kept while a consumer is left and removed after the last.
// The tasks run on a current-thread runtime, so that a check runs only once
// every task has handled all that was sent to it.
#include "kivo_sdk/devices/kivo_glove/handlers/synthesized.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/handlers/hand_joint_angles.hpp"
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/scripted_ik.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::synthesized {
namespace {

namespace rt = kivo::rt;
namespace schemas = kivo_core::schemas;
using kivo::log::Level;
using kivo_client::stream::SharedBytes;
using kivo_client::stream::StreamReceiver;
using kivo_client::stream::StreamSender;

// The payload serves only as a trigger: what a task publishes comes from synthesized_outputs, not
// from this byte.
SharedBytes tick() { return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff}); }

// The seq tells one result from another after decoding; two calls with the same seq give equal
// content in different objects.
std::shared_ptr<const schemas::FingertipPoses> tips(std::uint32_t seq) {
  auto t = std::make_shared<schemas::FingertipPoses>();
  t->header.seq = seq;
  t->header.frame_id = "r_wrist";
  t->poses.resize(5);
  return t;
}

// A current-thread runtime and a way to let its tasks run until all of them wait.
struct Loop {
  rt::Runtime runtime = rt::Runtime::current_thread("synth-test").value();
  // The tasks advance only inside block_on, so nothing sent or closed by a test has an effect on
  // them until the next settle. Checks therefore come after it.
  void settle() {
    auto turns = []() -> rt::Task<void> {
      // Each yield gives the other ready tasks a turn. The 64 turns are a fixed allowance, not a
      // test for idleness, so a task that needs more turns would call for a higher number.
      for (int i = 0; i < 64; ++i) co_await rt::yield_now();
    };
    // A failed ASSERT returns from settle only; the test that called it goes on.
    ASSERT_TRUE(runtime.block_on(turns()).ok());
  }
};

// One synthesized task of FingertipPoses with its input and output.
struct TipTask {
  // Optional so that a test can close the input with reset while it still holds the output.
  std::optional<StreamSender> input;
  StreamReceiver output;

  // The queued messages are sent before the handler is created, so the task finds them waiting.
  // With more of them than input_capacity it starts out lagged.
  static TipTask start(Loop& loop, const std::string& sn, std::size_t input_capacity = 16,
                       const std::vector<SharedBytes>& queued = {}) {
    auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(input_capacity);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    for (const SharedBytes& b : queued) EXPECT_TRUE(in_tx.send(b).ok());
    auto handler = create<schemas::FingertipPoses>("synthesized/tip_poses");
    auto store = params::SdkParamStore::unbound(sn, params::kGloveDeviceClass);
    auto out = handler(std::move(in_rx), store, {}, loop.runtime.handle());
    EXPECT_TRUE(out.ok());
    return TipTask{std::move(in_tx), std::move(out).value()};
  }
  // Every message published so far, decoded.
  std::vector<schemas::FingertipPoses> published() {
    std::vector<schemas::FingertipPoses> out;
    // Reading stops at the first error, whether the output is empty, closed or lagged. Messages
    // read are used up, so a second call returns only what was published since.
    for (auto got = output.try_recv(); got.ok(); got = output.try_recv())
      out.push_back(kivo_core::codec::decode_postcard<schemas::FingertipPoses>(*got.value()).value());
    return out;
  }
};

TEST(SynthesizedConsumerRegistration, CountsAndUnregisters) {
  const std::string sn = "GLOVE-SYN-REG";
  {
    // The registration counts for as long as the object lives, so it has to be kept in a named
    // variable; a discarded result would unregister at once.
    const ConsumerRegistration a = synthesized_consumer_register(sn);
    EXPECT_EQ(synthesized_consumers().count(sn), 1u);
    {
      const ConsumerRegistration b = synthesized_consumer_register(sn);
      EXPECT_EQ(synthesized_consumers().count(sn), 2u);
    }
    EXPECT_EQ(synthesized_consumers().count(sn), 1u);
  }
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
  // A missing entry is left alone.
  synthesized_consumer_unregister(sn);
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
  // An entry added by hand, without a registration object, is taken away by the free function in
  // the same way.
  synthesized_consumers().add(sn);
  synthesized_consumer_unregister(sn);
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
}

TEST(SynthesizedTask, PublishesNothingUntilAResultIsStoredThenOncePerNewObject) {
  const std::string sn = "GLOVE-SYN-PUB";
  Loop loop;
  TipTask t = TipTask::start(loop, sn);
  loop.settle();
  // The task counts as a consumer as soon as it has started, before any tick or result.
  EXPECT_EQ(synthesized_consumers().count(sn), 1u);
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  EXPECT_TRUE(t.published().empty());  // no result yet

  auto first = tips(1);
  // Storing a result publishes nothing by itself; the task looks at the store when a tick arrives.
  synthesized_outputs().tip_poses.put(sn, first);
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  auto got = t.published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], *first);

  // The same object again: not republished.
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  EXPECT_TRUE(t.published().empty());

  // A new object with equal content is.
  synthesized_outputs().tip_poses.put(sn, std::make_shared<const schemas::FingertipPoses>(*first));
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  got = t.published();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], *first);

  // The entry gone and back: the same object is published again.
  synthesized_outputs().tip_poses.remove(sn);
  // This tick lets the task see that the entry is gone. Without it the same object would be back
  // before the task looked again, and it would count as already published.
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  EXPECT_TRUE(t.published().empty());
  synthesized_outputs().tip_poses.put(sn, first);
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  EXPECT_EQ(t.published().size(), 1u);

  t.input.reset();  // the input closes: the task ends and unregisters
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
  // The outputs are shared by the whole process, so each test uses its own serials and clears what
  // it stored.
  synthesized_outputs().remove(sn);
}

TEST(SynthesizedTask, TwoQueuedTicksGiveOnePublish) {
  const std::string sn = "GLOVE-SYN-DRAIN";
  Loop loop;
  synthesized_outputs().tip_poses.put(sn, tips(3));
  // Both ticks are in the input before the task first runs, and together they give a single
  // message.
  TipTask t = TipTask::start(loop, sn, 16, {tick(), tick()});
  loop.settle();
  EXPECT_EQ(t.published().size(), 1u);
  t.input.reset();
  loop.settle();
  synthesized_outputs().remove(sn);
}

TEST(SynthesizedTask, LagIsLoggedWithThePath) {
  const std::string sn = "GLOVE-SYN-LAG";
  kivo::log::ScopedCapture capture;
  Loop loop;
  std::vector<SharedBytes> queued(10, tick());
  synthesized_outputs().tip_poses.put(sn, tips(4));
  // Ten ticks into an input of 4 leave the newest four, so the task is told of 10 - 4 = 6 lost
  // messages at its first read.
  TipTask t = TipTask::start(loop, sn, 4, queued);
  loop.settle();
  EXPECT_TRUE(capture->contains(Level::Warn, kTarget, "synthesized/tip_poses handler: lagged 6 messages"));
  // The lag does not end the task: the ticks that are left still lead to one publish of the stored
  // result.
  EXPECT_EQ(t.published().size(), 1u);
  t.input.reset();
  loop.settle();
  synthesized_outputs().remove(sn);
}

TEST(SynthesizedTask, EndsWhenNoReceiverIsLeft) {
  const std::string sn = "GLOVE-SYN-NORX";
  Loop loop;
  TipTask t = TipTask::start(loop, sn);
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 1u);
  { StreamReceiver gone = std::move(t.output); }
  // The task waits on its input, so it takes a tick to make it notice that its output has no
  // receiver. The input stays open, which rules out a closed source as the reason for the end.
  ASSERT_TRUE(t.input->send(tick()).ok());
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
}

TEST(SynthesizedTask, TwoGlovesKeepTheirOwnCountsAndOutputs) {
  Loop loop;
  // Two tasks on one glove, each with its own channels, and a third on another glove.
  TipTask a1 = TipTask::start(loop, "GLOVE-SYN-A");
  TipTask a2 = TipTask::start(loop, "GLOVE-SYN-A");
  TipTask b = TipTask::start(loop, "GLOVE-SYN-B");
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count("GLOVE-SYN-A"), 2u);
  EXPECT_EQ(synthesized_consumers().count("GLOVE-SYN-B"), 1u);
  synthesized_outputs().tip_poses.put("GLOVE-SYN-A", tips(10));
  synthesized_outputs().tip_poses.put("GLOVE-SYN-B", tips(20));
  for (TipTask* t : {&a1, &a2, &b}) ASSERT_TRUE(t->input->send(tick()).ok());
  loop.settle();
  // Both tasks of the first glove publish the one stored object, so the record of what was last
  // published belongs to each task and not to the glove.
  EXPECT_EQ(a1.published().at(0).header.seq, 10u);
  EXPECT_EQ(a2.published().at(0).header.seq, 10u);
  EXPECT_EQ(b.published().at(0).header.seq, 20u);
  b.input.reset();
  loop.settle();
  // The end of the other glove's task leaves this count at 2.
  EXPECT_EQ(synthesized_consumers().count("GLOVE-SYN-A"), 2u);
  EXPECT_EQ(synthesized_consumers().count("GLOVE-SYN-B"), 0u);
  a1.input.reset();
  a2.input.reset();
  loop.settle();
  synthesized_outputs().remove("GLOVE-SYN-A");
  synthesized_outputs().remove("GLOVE-SYN-B");
}

TEST(SynthesizedTask, OutputsKeptWhileAConsumerIsLeftAndRemovedAfterTheLast) {
  kivo_sdk::testing::ScriptedIk ik;
  const std::string sn = "GLOVE-SYN-HJA";
  Loop loop;
  auto store = params::SdkParamStore::unbound(sn, params::kGloveDeviceClass);
  auto task = hand_joint_angles::JointAnglesTask::build(store, Handedness::Right);
  ASSERT_TRUE(task.ok());
  // Makes a frame of five poses set 0.01 apart in x, from 0 to 0.04. The timestamp grows with seq,
  // so frames 1, 2 and 3 carry 8000, 16000 and 24000.
  auto frame = [](std::uint32_t seq) {
    schemas::EmfPoseArray a;
    a.header.seq = seq;
    a.header.timestamp_us = 8000u * seq;
    for (int f = 0; f < 5; ++f) {
      schemas::EmfPose p;
      p.pose.position = {0.01f * static_cast<float>(f), 0.02f, 0.05f};
      p.pose.orientation = {0, 0, 0, 1};
      p.confidence = 0.5f;
      a.poses.push_back(p);
    }
    return a;
  };
  auto [in_tx, in_rx] = rt::broadcast::channel<SharedBytes>(16);
  // The second receiver is taken from in_rx before in_rx is moved into the next handler. Both
  // tasks then listen to one channel, and a single tick wakes both.
  auto skeleton_out =
      create<schemas::HandSkeleton>("synthesized/hand_skeleton")(in_rx.resubscribe(), store, {}, loop.runtime.handle());
  auto tips_out =
      create<schemas::FingertipPoses>("synthesized/tip_poses")(std::move(in_rx), store, {}, loop.runtime.handle());
  ASSERT_TRUE(skeleton_out.ok() && tips_out.ok());
  // The tasks must have registered before the first frame, because results are kept only while the
  // glove has a consumer.
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 2u);
  // The test calls the joint angle task directly, so the results are in the store when on_frame
  // returns and the tick can follow at once.
  ASSERT_TRUE(task->on_frame(frame(1)));
  ASSERT_TRUE(in_tx.send(tick()).ok());
  loop.settle();
  EXPECT_TRUE(skeleton_out->try_recv().ok());
  EXPECT_TRUE(tips_out->try_recv().ok());

  { StreamReceiver gone = std::move(tips_out).value(); }
  ASSERT_TRUE(in_tx.send(tick()).ok());  // the tip task finds no receiver and ends
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 1u);
  ASSERT_TRUE(task->on_frame(frame(2)));
  // The count is per glove and not per topic: the skeleton task alone keeps the tip poses stored
  // too, although nothing reads them any more.
  EXPECT_TRUE(synthesized_outputs().tip_poses.get(sn));
  EXPECT_TRUE(synthesized_outputs().hand_skeleton.get(sn));

  { StreamReceiver gone = std::move(skeleton_out).value(); }
  ASSERT_TRUE(in_tx.send(tick()).ok());
  loop.settle();
  EXPECT_EQ(synthesized_consumers().count(sn), 0u);
  EXPECT_TRUE(synthesized_outputs().hand_skeleton.get(sn));  // until the next result
  // With the count at 0, this frame clears all three maps of the glove. The end of the last
  // consumer did not do so itself.
  ASSERT_TRUE(task->on_frame(frame(3)));
  EXPECT_FALSE(synthesized_outputs().hand_skeleton.get(sn));
  EXPECT_FALSE(synthesized_outputs().tip_poses.get(sn));
  EXPECT_FALSE(synthesized_outputs().joint_angles.get(sn));
  task->finish();
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::handlers::synthesized
