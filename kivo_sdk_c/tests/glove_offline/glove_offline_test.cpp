// The offline glove family through its C functions: creation and its
// refusals, the accessors, the EMF and IMU computations with their checks and
// conversions, the frees. The computations run with the scripted IK and with
// the calibration solver's IK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/scripted_ik.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace glove_offline_test {

using kivo_sdk::testing::CountingCaliberIk;
using kivo_sdk::testing::ScriptedIk;

// A null from kivo_last_error() becomes "", because building a std::string from a null pointer is
// undefined.
std::string last_error() { return kivo_last_error() ? kivo_last_error() : ""; }

// The stream closes on return, so the whole text is in the file before a create call reads it.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A private home; the current SDK user is the default user.
class Home {
 public:
  // Declaration order matters: dir_ must exist before env_ can take its path, and env_ is
  // destroyed first, before the directory object.
  Home() : dir_("kivo_c_offline_"), env_(dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  kivo_testing::TempDir dir_;
  kivo_sdk::home::ScopedHomeEnv env_;
};

// Frees the handle at scope end, also when a failed ASSERT leaves the test early. If creation
// failed, p is null, which the free function accepts.
struct Pipeline {
  KivoGloveOffline* p = nullptr;
  ~Pipeline() { kivo_glove_offline_free(p); }
};

// Five poses, all at x, with confidence 0.9.
struct EmfInput {
  KivoEmfPose poses[5]{};
  KivoEmfPoseArray array{};
  // The timestamp follows seq, so seq 4 gives 104, and inputs with different seq differ in both
  // fields. The fingers sit 0.01 apart in y, from 0.00 to 0.04. Orientation is the identity with w
  // last, the other components staying zero from the member initialisers.
  explicit EmfInput(std::uint32_t seq, float x) {
    array.header.seq = seq;
    array.header.timestamp_us = 100u + seq;
    std::strcpy(array.header.frame_id, "rec");
    for (int f = 0; f < 5; ++f) {
      poses[f].position[0] = x;
      poses[f].position[1] = 0.01f * static_cast<float>(f);
      poses[f].position[2] = 0.02f;
      poses[f].orientation[3] = 1.0f;
      poses[f].confidence = 0.9f;
    }
    array.poses = poses;
    array.poses_len = 5;
  }
  // A memberwise copy would leave array.poses pointing into the other object. This one copies the
  // poses, takes over header and length with the struct assignment, then points the array at its
  // own poses. The delegated (0, 0) values are all overwritten.
  EmfInput(const EmfInput& o) : EmfInput(0, 0) {
    std::memcpy(poses, o.poses, sizeof poses);
    array = o.array;
    array.poses = poses;
  }
};

// The computations under either IK.
enum class Ik { Scripted, Caliber };

class GloveOfflineC : public ::testing::TestWithParam<Ik> {
 protected:
  // The IK is put in place before the pipeline is created. Emplacing it here, not in a
  // constructor, is why the variant starts as monostate.
  void SetUp() override {
    if (GetParam() == Ik::Scripted) ik_.emplace<ScriptedIk>();
    else ik_.emplace<CountingCaliberIk>();
    ASSERT_EQ(kivo_glove_offline_create("GLOVE-C-1", 1, nullptr, &pipeline_.p), KIVO_OK) << last_error();
  }
  // Valid after SetUp only: std::get throws if the variant still holds monostate.
  int solves() const {
    if (const auto* s = std::get_if<ScriptedIk>(&ik_)) return s->solves();
    return std::get<CountingCaliberIk>(ik_).solves();
  }

  // Members are destroyed in reverse order, so the pipeline is freed while the IK and the home
  // still exist.
  Home home_;
  std::variant<std::monostate, ScriptedIk, CountingCaliberIk> ik_;
  Pipeline pipeline_;
};

// Five calls in three output forms share one solve: the first call computes the result and the
// others, given the same input, reuse it.
TEST_P(GloveOfflineC, OneInputToTheThreeFunctionsSolvesOnce) {
  const EmfInput a(4, 0.05f);
  ZuveZaveJointAngles angles{};
  ZuveZaveSkeleton skeleton{}, skeleton2{};
  KivoFingertipPoses tips{}, tips2{};
  ASSERT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &a.array, &angles), KIVO_OK) << last_error();
  ASSERT_EQ(kivo_glove_offline_compute_hand_skeleton(pipeline_.p, &a.array, &skeleton), KIVO_OK);
  ASSERT_EQ(kivo_glove_offline_compute_tip_poses(pipeline_.p, &a.array, &tips), KIVO_OK);
  ASSERT_EQ(kivo_glove_offline_compute_hand_skeleton(pipeline_.p, &a.array, &skeleton2), KIVO_OK);
  ASSERT_EQ(kivo_glove_offline_compute_tip_poses(pipeline_.p, &a.array, &tips2), KIVO_OK);
  EXPECT_EQ(solves(), 1);

  EXPECT_EQ(angles.header.seq, 4u);
  EXPECT_STREQ(angles.header.frame_id, "rec");
  ASSERT_EQ(angles.fingers_len, 5u);
  // Each finger has five angle slots, 25 in all, for 21 joints: five in finger 0 and four in each
  // other finger (5 + 4 * 4 = 21). The spare fifth slot must read zero.
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(angles.fingers[f].angles[4], 0.0);
  for (std::size_t f = 0; f < 5; ++f) EXPECT_TRUE(std::isfinite(angles.fingers[f].confidence));
  ASSERT_EQ(skeleton.joints_len, 21u);
  EXPECT_STREQ(skeleton.joints[0].name, "wrist");
  EXPECT_EQ(skeleton.joints[0].position[0], 0.0f);
  EXPECT_EQ(skeleton.joints[0].orientation[3], 1.0f);
  EXPECT_STREQ(skeleton.joints[20].name, "pinky_tip");
  // The skeleton gets its own frame, named after the right hand, while the angles above keep the
  // input's "rec". Both keep the input's seq.
  EXPECT_STREQ(skeleton.header.frame_id, "r_wrist");
  EXPECT_EQ(skeleton.header.seq, 4u);
  ASSERT_EQ(skeleton2.joints_len, 21u);
  EXPECT_EQ(std::memcmp(skeleton.joints, skeleton2.joints, 21 * sizeof(KivoSkeletonJoint)), 0);
  ASSERT_EQ(tips.poses_len, 5u);
  // Fingertip poses carry the pipeline's own counter, not the input's seq 4. Asking again with the
  // same input does not advance it, so both records say 1.
  EXPECT_EQ(tips.header.seq, 1u);
  EXPECT_EQ(tips2.header.seq, 1u);
  // Tip 4 is the pinky's and must match skeleton joint 20 bit for bit, as both come from one
  // solve.
  EXPECT_EQ(std::memcmp(tips.poses[4].position, skeleton.joints[20].position, sizeof(float) * 3), 0);

  kivo_hand_joint_angles_free(&angles);
  kivo_hand_skeleton_free(&skeleton);
  kivo_hand_skeleton_free(&skeleton2);
  kivo_fingertip_poses_free(&tips);
  kivo_fingertip_poses_free(&tips2);
  // The frees also reset the record, so it looks like an empty one, which the free functions
  // accept.
  EXPECT_EQ(angles.fingers, nullptr);
  EXPECT_EQ(angles.fingers_len, 0u);
  EXPECT_EQ(skeleton.joints, nullptr);
  EXPECT_EQ(tips.poses, nullptr);
}

TEST_P(GloveOfflineC, OnlyTheLastInputIsCachedAndSeqCounts) {
  const EmfInput a(1, 0.05f), b(2, 0.06f);
  EmfInput a_seq(a);
  // Same poses and timestamp as a; seq alone differs.
  a_seq.array.header.seq = 77;
  ZuveZaveJointAngles out{};
  // The second a is solved again because b has replaced it: three calls, three solves.
  for (const EmfInput* in : {&a, &b, &a}) {
    ASSERT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &in->array, &out), KIVO_OK);
    kivo_hand_joint_angles_free(&out);
  }
  EXPECT_EQ(solves(), 3);
  // The cached input is a at this point, so a fourth solve shows that the header's seq is part of
  // the comparison.
  ASSERT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &a_seq.array, &out), KIVO_OK);
  kivo_hand_joint_angles_free(&out);
  EXPECT_EQ(solves(), 4);

  // Fingertip poses of three distinct inputs, one given twice.
  const EmfInput c(3, 0.07f);
  std::uint32_t seqs[4]{};
  // The counter moves when the input changes, so b, c, c, a gives 1, 2, 2, 3. It starts at 1
  // despite the four solves above, as joint angle calls do not advance it.
  const EmfInput* order[4] = {&b, &c, &c, &a};
  for (int i = 0; i < 4; ++i) {
    KivoFingertipPoses tips{};
    ASSERT_EQ(kivo_glove_offline_compute_tip_poses(pipeline_.p, &order[i]->array, &tips), KIVO_OK);
    seqs[i] = tips.header.seq;
    kivo_fingertip_poses_free(&tips);
  }
  EXPECT_EQ(seqs[0], 1u);
  EXPECT_EQ(seqs[1], 2u);
  EXPECT_EQ(seqs[2], 2u);
  EXPECT_EQ(seqs[3], 3u);
}

INSTANTIATE_TEST_SUITE_P(BothIks, GloveOfflineC, ::testing::Values(Ik::Scripted, Ik::Caliber),
                         [](const auto& info) { return info.param == Ik::Scripted ? "Scripted" : "Caliber"; });

TEST(GloveOfflineCreate, RefusalsAndFailures) {
  Home home;
  ScriptedIk ik;
  // A non-null start value, never dereferenced, lets the null check below prove that a refused
  // create clears the output.
  KivoGloveOffline* out = reinterpret_cast<KivoGloveOffline*>(0x1);
  EXPECT_EQ(kivo_glove_offline_create("GLOVE-C-2", 2, nullptr, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_create: unknown hand_side 2");
  EXPECT_EQ(out, nullptr);
  // The message for a null serial names no function, unlike the other argument refusals here.
  EXPECT_EQ(kivo_glove_offline_create(nullptr, 0, nullptr, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "null string pointer");
  EXPECT_EQ(kivo_glove_offline_create("GLOVE-C-2", 0, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_create: NULL out_pipeline");

  const std::string missing = (home.path() / "none.urdf").string();
  // Trouble with the URDF itself is reported as KIVO_ERR_INTERNAL, not as an invalid argument.
  EXPECT_EQ(kivo_glove_offline_create("GLOVE-C-2", 0, missing.c_str(), &out), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(),
            "Internal error: failed to read explicit urdf_path (" + missing + "): No such file or directory");
  write_file(home.path() / "box.urdf", R"(<robot name="box"><link name="b"/></robot>)");
  const std::string box = (home.path() / "box.urdf").string();
  EXPECT_EQ(kivo_glove_offline_create("GLOVE-C-2", 0, box.c_str(), &out), KIVO_ERR_INTERNAL);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(last_error().rfind("Internal error: hand_solver: ", 0), 0u) << last_error();
  // A URDF with 20 movable joints in the five chains.
  std::string urdf(kivo_sdk::devices::kivo_glove::model::builtin_hand_urdf(kivo_sdk::Handedness::Left));
  const std::string revolute = "name=\"middle_finger_dip\" type=\"revolute\"";
  // Fixing one revolute joint leaves 21 - 1 = 20 movable ones. If the built-in URDF no longer held
  // this exact text, find would return npos and replace would throw, so the test cannot pass on an
  // unchanged model.
  urdf.replace(urdf.find(revolute), revolute.size(), "name=\"middle_finger_dip\" type=\"fixed\"");
  write_file(home.path() / "twenty.urdf", urdf);
  EXPECT_EQ(kivo_glove_offline_create("GLOVE-C-2", 0, (home.path() / "twenty.urdf").c_str(), &out), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Internal error: hand_solver: expected 21 movable URDF joints, got 20");

  // A serial with a path in it is refused. The checks below also show that none of the failed
  // creations left a .kivo directory in the home, nor an x.toml beside it.
  EXPECT_EQ(kivo_glove_offline_create("../x", 0, nullptr, &out), KIVO_ERR_INTERNAL);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".kivo"));
  EXPECT_FALSE(std::filesystem::exists(home.path().parent_path() / "x.toml"));
}

TEST(GloveOfflineAccessors, SourcesPathsAndSerial) {
  Home home;
  ScriptedIk ik;
  // Must be in place before the create call, which is what logs the warning.
  kivo::log::ScopedCapture capture;
  Pipeline builtin;
  ASSERT_EQ(kivo_glove_offline_create("GLOVE-C-3", 0, nullptr, &builtin.p), KIVO_OK) << last_error();
  EXPECT_TRUE(capture->contains(kivo::log::Level::Warn, "kivo_sdk::devices::kivo_glove::handlers::shared",
                                "offline hand_model: SN=GLOVE-C-3 using built-in default URDF for Left"));
  int32_t v = -5;
  EXPECT_EQ(kivo_glove_offline_urdf_source(builtin.p, &v), KIVO_OK);
  // 2 stands for the built-in URDF; an explicit path gives 0 further down. The start value -5
  // shows that the call wrote v.
  EXPECT_EQ(v, 2);
  EXPECT_EQ(kivo_glove_offline_handedness(builtin.p, &v), KIVO_OK);
  EXPECT_EQ(v, 0);
  char buf[64];
  std::memset(buf, 'z', sizeof buf);
  size_t needed = 0;
  EXPECT_EQ(kivo_glove_offline_urdf_source_path(builtin.p, buf, sizeof buf, &needed), KIVO_OK);
  // The built-in model has no path, so the result is an empty string and the needed size is 1, for
  // the NUL. The 'z' fill proves that the NUL was written.
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(kivo_glove_offline_serial_number(builtin.p, buf, sizeof buf, &needed), KIVO_OK);
  EXPECT_STREQ(buf, "GLOVE-C-3");
  // Nine characters and the NUL. The size is reported even when the buffer is too small, so a
  // caller can allocate and ask again.
  EXPECT_EQ(needed, 10u);
  EXPECT_EQ(kivo_glove_offline_serial_number(builtin.p, buf, 4, &needed), KIVO_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 10u);

  // The "." component shows that the path comes back as given, not normalised.
  const std::string given = (home.path() / "." / "right.urdf").string();
  write_file(home.path() / "right.urdf",
             std::string(kivo_sdk::devices::kivo_glove::model::builtin_hand_urdf(kivo_sdk::Handedness::Right)));
  Pipeline explicit_path;
  ASSERT_EQ(kivo_glove_offline_create("GLOVE-C-3", 1, given.c_str(), &explicit_path.p), KIVO_OK) << last_error();
  EXPECT_EQ(kivo_glove_offline_urdf_source(explicit_path.p, &v), KIVO_OK);
  EXPECT_EQ(v, 0);
  // Exactly the needed size, so a buffer with no byte to spare must be accepted.
  std::string path(given.size() + 1, 'z');
  EXPECT_EQ(kivo_glove_offline_urdf_source_path(explicit_path.p, path.data(), path.size(), &needed), KIVO_OK);
  EXPECT_EQ(std::string(path.c_str()), given);
  EXPECT_EQ(needed, given.size() + 1);

  EXPECT_EQ(kivo_glove_offline_handedness(nullptr, &v), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_handedness: NULL pipeline");
  EXPECT_EQ(kivo_glove_offline_handedness(builtin.p, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_handedness: NULL out");
  EXPECT_EQ(kivo_glove_offline_urdf_source(builtin.p, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_urdf_source: NULL out");
  EXPECT_EQ(kivo_glove_offline_serial_number(nullptr, buf, 1, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_serial_number: NULL pipeline");
  EXPECT_EQ(kivo_glove_offline_urdf_source_path(nullptr, buf, 1, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_urdf_source_path: NULL pipeline");
}

class GloveOfflineInputs : public ::testing::Test {
 protected:
  // Uses the right hand, hence "Right" in the solver message expected below.
  void SetUp() override { ASSERT_EQ(kivo_glove_offline_create("GLOVE-C-4", 1, nullptr, &pipeline_.p), KIVO_OK); }
  Home home_;
  ScriptedIk ik_;
  Pipeline pipeline_;
};

TEST_F(GloveOfflineInputs, EmfArgumentChecks) {
  EmfInput in(1, 0.1f);
  ZuveZaveSkeleton out{};
  const char* fn = "kivo_glove_offline_compute_hand_skeleton";
  EXPECT_EQ(kivo_glove_offline_compute_hand_skeleton(nullptr, &in.array, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), std::string(fn) + ": NULL pipeline");
  EXPECT_EQ(kivo_glove_offline_compute_hand_skeleton(pipeline_.p, &in.array, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), std::string(fn) + ": NULL out");
  EXPECT_EQ(kivo_glove_offline_compute_hand_skeleton(pipeline_.p, nullptr, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), std::string(fn) + ": NULL input");
  in.array.poses_len = 4;
  KivoFingertipPoses tips{};
  EXPECT_EQ(kivo_glove_offline_compute_tip_poses(pipeline_.p, &in.array, &tips), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_compute_tip_poses: input->poses_len must be 5, got 4");
  // The null pointer is reported for every length, including the wrong 0 and 4, so the pointer is
  // checked before the length.
  for (size_t len : {size_t{0}, size_t{4}, size_t{5}}) {
    in.array.poses = nullptr;
    in.array.poses_len = len;
    ZuveZaveJointAngles angles{};
    EXPECT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &in.array, &angles), KIVO_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "kivo_glove_offline_compute_hand_joint_angles: NULL input->poses");
  }
  // Refused arguments reach neither the solver nor the output record.
  EXPECT_EQ(ik_.solves(), 0);
  EXPECT_EQ(out.joints, nullptr);
}

TEST_F(GloveOfflineInputs, FrameIdOfThirtyTwoBytesWithoutNul) {
  EmfInput a(1, 0.1f);
  // Fills the field to its last byte, leaving no terminator. The output keeps 31 characters,
  // giving up the last for a NUL.
  std::memset(a.array.header.frame_id, 'f', 32);
  EmfInput b(a);
  b.array.header.frame_id[31] = 'g';  // differs only in the last byte
  ZuveZaveJointAngles out{};
  ASSERT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &a.array, &out), KIVO_OK);
  EXPECT_EQ(std::string(out.header.frame_id), std::string(31, 'f'));
  kivo_hand_joint_angles_free(&out);
  ASSERT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &b.array, &out), KIVO_OK);
  kivo_hand_joint_angles_free(&out);
  EXPECT_EQ(ik_.solves(), 2);  // all 32 bytes are part of the input
}

TEST_F(GloveOfflineInputs, NonFiniteAngleAndFailedSolveKeepTheOutput) {
  // Takes the regular scripted result and spoils its last angle, index 20.
  ik_.set_script([](std::span<const kivo_sdk::algorithms::hand_solver::IkEmfPose, 5> p) {
    auto r = ScriptedIk::pose_function(p);
    r.joint_angles[20] = std::numeric_limits<double>::quiet_NaN();
    return r;
  });
  const EmfInput a(1, 0.1f);
  ZuveZaveJointAngles out{};
  // A marker that must survive the failure. The record owns no array, so there is nothing to free.
  out.fingers_len = 99;
  EXPECT_EQ(kivo_glove_offline_compute_hand_joint_angles(pipeline_.p, &a.array, &out), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(),
            "Internal error: hand_solver(Right): caliber returned non-finite angle for joint 'pinky_dip' (index 20, "
            "value=nan)");
  EXPECT_EQ(out.fingers_len, 99u);
}

TEST_F(GloveOfflineInputs, ImuSegmentsHaveTheirOwnFilters) {
  KivoImuData raw{};
  raw.header.timestamp_us = 1000;
  std::strcpy(raw.header.frame_id, "imu");
  raw.angular_velocity[0] = 0.4;
  raw.linear_acceleration[0] = 0.3;
  raw.linear_acceleration[2] = 9.8;
  raw.orientation_covariance[0] = 5;
  raw.orientation_covariance[4] = 6;
  KivoImuData palm1{}, palm2{}, thumb{};
  ASSERT_EQ(kivo_glove_offline_compute_imu_data_palm(pipeline_.p, &raw, &palm1), KIVO_OK);
  // The palm filter takes three steps before the thumb's first. With shared state the thumb would
  // continue from the palm's orientation; with its own, the same input at 1000 must give palm1's
  // bytes again.
  raw.header.timestamp_us = 3000;
  ASSERT_EQ(kivo_glove_offline_compute_imu_data_palm(pipeline_.p, &raw, &palm2), KIVO_OK);
  ASSERT_EQ(kivo_glove_offline_compute_imu_data_palm(pipeline_.p, &raw, &palm2), KIVO_OK);
  raw.header.timestamp_us = 1000;
  ASSERT_EQ(kivo_glove_offline_compute_imu_data_thumb(pipeline_.p, &raw, &thumb), KIVO_OK);
  // The thumb's first step is the palm's first step.
  EXPECT_EQ(std::memcmp(&thumb, &palm1, sizeof thumb), 0);
  EXPECT_NE(std::memcmp(palm1.orientation, palm2.orientation, sizeof palm1.orientation), 0);
  // The first orientation covariance entry is cleared from 5 to 0, while entry 4, the acceleration
  // and the frame id pass through.
  EXPECT_EQ(palm1.orientation_covariance[0], 0.0);
  EXPECT_EQ(palm1.orientation_covariance[4], 6.0);
  EXPECT_EQ(palm1.linear_acceleration[2], 9.8);
  EXPECT_STREQ(palm1.header.frame_id, "imu");

  KivoImuData out{};
  EXPECT_EQ(kivo_glove_offline_compute_imu_data_ring(nullptr, &raw, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_compute_imu_data_ring: NULL pipeline");
  EXPECT_EQ(kivo_glove_offline_compute_imu_data_index(pipeline_.p, nullptr, &out), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_compute_imu_data_index: NULL in");
  EXPECT_EQ(kivo_glove_offline_compute_imu_data_pinky(pipeline_.p, &raw, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_glove_offline_compute_imu_data_pinky: NULL out");
  EXPECT_EQ(kivo_glove_offline_compute_imu_data_middle(pipeline_.p, &raw, &out), KIVO_OK);
}

TEST(GloveOfflineFrees, NullRecordsAndNullArrays) {
  kivo_hand_joint_angles_free(nullptr);
  kivo_hand_skeleton_free(nullptr);
  kivo_fingertip_poses_free(nullptr);
  kivo_glove_offline_free(nullptr);
  // Zeroed records with null arrays are valid to free and stay empty.
  ZuveZaveJointAngles a{};
  ZuveZaveSkeleton s{};
  KivoFingertipPoses t{};
  kivo_hand_joint_angles_free(&a);
  kivo_hand_skeleton_free(&s);
  kivo_fingertip_poses_free(&t);
  EXPECT_EQ(a.fingers, nullptr);
  EXPECT_EQ(s.joints_len, 0u);
  EXPECT_EQ(t.poses, nullptr);
}

// The pipeline outlives its handle while a computation holds it, and the
// output arrays outlive the pipeline.
TEST(GloveOfflineLifetime, OutputsOutliveThePipeline) {
  Home home;
  ScriptedIk ik;
  // A raw handle, not a Pipeline, because the test frees it midway.
  KivoGloveOffline* p = nullptr;
  ASSERT_EQ(kivo_glove_offline_create("GLOVE-C-5", 0, nullptr, &p), KIVO_OK);
  const EmfInput a(1, 0.1f);
  ZuveZaveSkeleton s{};
  ASSERT_EQ(kivo_glove_offline_compute_hand_skeleton(p, &a.array, &s), KIVO_OK);
  kivo_glove_offline_free(p);
  // The joints are read after the pipeline is gone: the caller owns the array and must free it
  // separately.
  ASSERT_EQ(s.joints_len, 21u);
  EXPECT_STREQ(s.joints[1].name, "thumb_cmc");
  EXPECT_STREQ(s.header.frame_id, "l_wrist");
  kivo_hand_skeleton_free(&s);
}

}  // namespace glove_offline_test
