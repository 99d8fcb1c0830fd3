// The joints' fault memory and its log lines, and the two frames the joint
// topics make of a realtime-stream frame.
#include "kivo_sdk/devices/kivo_hand_2/state/fault_log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kivo_sdk/devices/kivo_hand_2/handlers/joint_frames.hpp"

namespace kivo_sdk::devices::kivo_hand_2::state {
namespace {

namespace schemas = kivo_core::schemas;
using kivo::log::Level;

// Leaves the other fields zero, so an event in these tests can come only from the node id and the
// current code.
schemas::JointDiagnosticsEntry entry(std::uint8_t nid, std::uint16_t code) {
  schemas::JointDiagnosticsEntry e{};
  e.nid = nid;
  e.error_code_current = code;
  return e;
}

TEST(JointFaultMemory, NewFaultsChangesAndRecoveries) {
  // Joint 4 is index_S1 on node 6.
  JointFaultMemory memory;
  // One frame's code for joint 4 and the events it must cause. The steps share one memory, so a
  // step's result depends on the code the step before left behind and their order matters.
  struct Step {
    std::uint16_t code;
    std::vector<FaultEvent> events;
  };
  // A repeated code is silent. Going from 0x1003 straight to 0x0007 is one NewFault, with no
  // Recovery for the old code. Dropping to 0 gives a Recovery that carries the remembered code
  // 0x0007, since the frame itself now holds just 0; a second 0 finds nothing left to report.
  const Step steps[] = {
      {0, {}},
      {0x1003, {{4, FaultChange::NewFault, 0x1003}}},
      {0x1003, {}},
      {0x0007, {{4, FaultChange::NewFault, 0x0007}}},
      {0, {{4, FaultChange::Recovery, 0x0007}}},
      {0, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const std::vector<schemas::JointDiagnosticsEntry> frame = {entry(6, steps[i].code)};
    EXPECT_EQ(memory.observe(frame), steps[i].events) << "frame " << i;
  }
}

TEST(JointFaultMemory, OnlyJointNodesTakePartAndJointsComeInOrder) {
  JointFaultMemory memory;
  // Base board, fingertip board and unknown nodes are passed over; the later
  // of two entries of one joint counts; events come in joint order.
  const std::vector<schemas::JointDiagnosticsEntry> frame = {entry(0, 0x1003),  entry(5, 0x1003), entry(26, 0x1003),
                                                             entry(24, 0x0007), entry(1, 0x0007), entry(1, 0x1003)};
  // Node 1 is joint 0 and node 24 is joint 19 (24 - 1, less the four tactile boards before it), so
  // joint 0 comes first although its entries are last in the frame. Its earlier 0x0007 leaves no
  // event, because the later 0x1003 replaces it before the comparison.
  EXPECT_EQ(memory.observe(frame),
            (std::vector<FaultEvent>{{0, FaultChange::NewFault, 0x1003}, {19, FaultChange::NewFault, 0x0007}}));
  // A joint missing from a frame keeps its memory.
  const std::vector<schemas::JointDiagnosticsEntry> next = {entry(24, 0)};
  EXPECT_EQ(memory.observe(next), (std::vector<FaultEvent>{{19, FaultChange::Recovery, 0x0007}}));
  const std::vector<schemas::JointDiagnosticsEntry> again = {entry(1, 0x1003)};
  // Joint 0 was absent from the frame before, which is not a recovery: 0x1003 is still remembered,
  // so seeing it again is no new fault.
  EXPECT_TRUE(memory.observe(again).empty());
}

TEST(FaultLine, LevelsAndTexts) {
  const auto over_temp = fault_line("HND2-1", {4, FaultChange::NewFault, 0x1003});
  EXPECT_EQ(over_temp.level, Level::Error);  // severity DeferredStop
  // rfind with position 0 can match at the very start only, which makes this a prefix check. The
  // wording after desc= stays free; the parts looked for below must merely be present.
  EXPECT_EQ(over_temp.text.rfind("HND2-1 index_S1 error=0x1003(OverTemperature) desc=", 0), 0u) << over_temp.text;
  for (const char* part : {" cause=", " resolution=", " clear_policy=AutoClear"}) {
    EXPECT_NE(over_temp.text.find(part), std::string::npos) << part;
  }

  const auto stall = fault_line("HND2-1", {4, FaultChange::NewFault, 0x0007});
  EXPECT_EQ(stall.level, Level::Warn);  // severity Warning
  EXPECT_EQ(stall.text.rfind("HND2-1 index_S1 error=0x0007(Stall) desc=", 0), 0u) << stall.text;

  // A recovery line names the code that went away and leaves out description, cause, resolution
  // and clear policy. It is logged at Info although the fault itself was a Warn.
  const auto recovered = fault_line("HND2-1", {4, FaultChange::Recovery, 0x0007});
  EXPECT_EQ(recovered.level, Level::Info);
  EXPECT_EQ(recovered.text, "HND2-1 index_S1 recovered error=0x0007(Stall)");

  // A code without a table entry is still reported, at Error level and with fixed fallback texts,
  // so the number reaches the log. Its recovery also prints the name as Unknown.
  const auto unknown = fault_line("HND2-1", {19, FaultChange::NewFault, 0x1201});
  EXPECT_EQ(unknown.level, Level::Error);
  EXPECT_EQ(unknown.text,
            "HND2-1 pinky_S4 error=0x1201(Unknown) desc=Unknown device fault code cause=Cause information is "
            "unavailable resolution=Check the device error-code reference or contact technical support with this "
            "code clear_policy=Unknown");
  EXPECT_EQ(fault_line("HND2-1", {19, FaultChange::Recovery, 0x1201}).text,
            "HND2-1 pinky_S4 recovered error=0x1201(Unknown)");
}

TEST(FaultLine, WrittenUnderTheFaultLogTarget) {
  // The capture has to exist before log_fault_events runs, or the lines would not be recorded.
  kivo::log::ScopedCapture capture;
  const std::vector<FaultEvent> events = {{4, FaultChange::Recovery, 0x0007}, {4, FaultChange::NewFault, 0x0007}};
  log_fault_events("SN-7", events);
  EXPECT_TRUE(capture->contains(Level::Info, kFaultLogTarget, "SN-7 index_S1 recovered error=0x0007(Stall)"));
  // The recovery line also contains error=0x0007(Stall), but has "recovered" between the joint
  // label and that text. The search string therefore matches the new-fault line alone and the
  // count is 1.
  EXPECT_EQ(capture->count_containing(Level::Warn, kFaultLogTarget, "SN-7 index_S1 error=0x0007(Stall)"), 1u);
}

TEST(FaultLine, EachLineIsGatedOnItsOwnLevel) {
  // A Warning-severity fault (0x0007), an error-severity one (0x1003), an
  // unknown code and a recovery, at log levels "error" and "warn".
  const std::vector<FaultEvent> events = {{4, FaultChange::NewFault, 0x0007},
                                          {5, FaultChange::NewFault, 0x1003},
                                          {6, FaultChange::NewFault, 0x1201},
                                          {7, FaultChange::Recovery, 0x0007}};
  struct Case {
    Level max;
    std::size_t warn_lines, error_lines, info_lines;
  };
  // At Error the stall line is held back, while 0x1003 and the unknown 0x1201 make two error
  // lines. Warn adds the stall line. The recovery is Info, below both limits, so its count stays
  // 0.
  for (const Case c : {Case{Level::Error, 0, 2, 0}, Case{Level::Warn, 1, 2, 0}}) {
    // A fresh capture for each pass keeps the first level's lines out of the second level's
    // counts.
    kivo::log::ScopedCapture capture(c.max);
    log_fault_events("SN-7", events);
    SCOPED_TRACE(static_cast<int>(c.max));
    EXPECT_EQ(capture->count_containing(Level::Warn, kFaultLogTarget, "SN-7 index_S1 error=0x0007(Stall)"),
              c.warn_lines);
    EXPECT_EQ(capture->count_containing(Level::Error, kFaultLogTarget, "SN-7 index_S2 error=0x1003(OverTemperature)"),
              1u);
    EXPECT_EQ(capture->count_containing(Level::Error, kFaultLogTarget, " error=0x"), c.error_lines);
    EXPECT_EQ(capture->count_containing(Level::Info, kFaultLogTarget, "recovered"), c.info_lines);
  }
}

// Builds a frame whose count (3) differs from its list length (4), so copying the count and
// counting the list give different answers. The ids cover the base board, a tactile board, a joint
// node and a number past the last node. Values follow from the id: nid 7 has position 3.5,
// velocity -1.75, effort 0.875 and error code 21.
schemas::RealtimeStreamFrame stream_frame() {
  schemas::RealtimeStreamFrame f{};
  f.header.seq = 41;
  f.header.timestamp_us = 123456;
  f.header.frame_id = "hand2";
  f.num_joints = 3;  // as the hand says, whatever the list holds
  for (std::uint8_t nid : {std::uint8_t{0}, std::uint8_t{5}, std::uint8_t{7}, std::uint8_t{26}}) {
    schemas::RealtimeStreamEntry e{};
    e.nid = nid;
    e.status_word = 0x100u + nid;
    e.pos_rad_jnt_fb = 0.5f * nid;
    e.vel_rad_s_jnt_fb = -0.25f * nid;
    e.effort = 0.125f * nid;
    e.current = 1.5f;
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 40.0f + nid;
    e.error_code_current = static_cast<std::uint16_t>(nid * 3);
    f.joints.push_back(e);
  }
  return f;
}

TEST(JointFrames, StatesCopyHeaderCountAndEveryEntry) {
  const auto in = stream_frame();
  const auto out = handlers::joint_state_frame(in);
  EXPECT_EQ(out.header, in.header);
  EXPECT_EQ(out.num_joints, 3);
  // ASSERT rather than EXPECT, because the loop below indexes out.joints by the input's length.
  ASSERT_EQ(out.joints.size(), in.joints.size());
  for (std::size_t i = 0; i < in.joints.size(); ++i) {
    EXPECT_EQ(out.joints[i], (schemas::JointStateEntry{in.joints[i].nid, in.joints[i].pos_rad_jnt_fb,
                                                       in.joints[i].vel_rad_s_jnt_fb, in.joints[i].effort}));
  }
}

TEST(JointFrames, DiagnosticsWithoutCachedFiguresHaveZeroRatesAndNoAge) {
  const auto in = stream_frame();
  // The current time may be anything here: the snapshot holds no time of a last good get, so there
  // is nothing to subtract and the age is the unknown value 65535.
  const auto out = handlers::joint_diagnostics_frame(in, CommDiagSnapshot{}, std::chrono::steady_clock::now());
  EXPECT_EQ(out.header, in.header);
  EXPECT_EQ(out.num_joints, 3);
  ASSERT_EQ(out.joints.size(), 4u);
  for (std::size_t i = 0; i < in.joints.size(); ++i) {
    const auto& e = in.joints[i];
    // The two trailing zeros are the response rate and the timeout total; the rest is copied from
    // the stream entry, also for ids that are not joints.
    EXPECT_EQ(out.joints[i], (schemas::JointDiagnosticsEntry{e.nid, e.status_word, e.current, e.vbus_v_fb,
                                                             e.mcu_temp_c_fb, e.error_code_current, 0, 0}));
  }
  EXPECT_EQ(out.comm.age_ms, 65535);
  EXPECT_EQ(out.comm.tactile_online_mask, 0);
}

TEST(JointFrames, DiagnosticsCarryTheNodesFigures) {
  CommDiagSnapshot snap;
  snap.diagnostics.emplace();
  snap.last_good_get = std::chrono::steady_clock::now();
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t n = 0; n < 5; ++n) {
      auto& node = snap.diagnostics->fingers[f].nodes[n];
      // Finger and slot can be read back from the numbers: nid 7 is finger 1, slot 1, which gives
      // 10 + 1 = 11 percent and 1000 + 1 = 1001 timeouts.
      node.response_rate_pct = static_cast<std::uint8_t>(10 * f + n);
      node.timeout_total = static_cast<std::uint32_t>(1000 * f + n);
    }
  }
  snap.window_loss = 500;
  // Passing the snapshot's own time plus 7 ms as the current time makes the age exactly 7, however
  // long the test takes.
  const auto out =
      handlers::joint_diagnostics_frame(stream_frame(), snap, *snap.last_good_get + std::chrono::milliseconds(7));
  // nid 0 and 26 have no figures; nid 5 is finger 0 slot 4; nid 7 finger 1 slot 1.
  const std::pair<std::uint8_t, std::uint32_t> want[] = {{0, 0}, {4, 4}, {11, 1001}, {0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.joints[i].comm_response_rate_pct, want[i].first) << i;
    EXPECT_EQ(out.joints[i].comm_timeout_total, want[i].second) << i;
  }
  EXPECT_EQ(out.comm.age_ms, 7);
  EXPECT_EQ(out.comm.e2e_window_loss_x100, 500);
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2::state
