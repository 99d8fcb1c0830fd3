// Offline glove family: pipelines that compute the glove's data from the
// host's recorded frames, on the calling thread.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "glove_offline/handle.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_sdk_c.h"
#include "records/convert.hpp"

using namespace kivo_sdk_c;
using kivo_sdk::Handedness;
using kivo_sdk::devices::kivo_glove::ImuSegment;
using kivo_sdk::devices::kivo_glove::OfflinePipeline;
namespace schemas = kivo_core::schemas;

namespace {

// The exact number of poses an EMF input must carry. The length check and the copy loop of
// offline_emf_input both use it, so the loop cannot run past a length that was accepted.
constexpr std::size_t kEmfPoses = 5;

// The header of a host record: frame_id up to its first NUL (all 32 bytes
// when there is none), invalid UTF-8 replaced.
schemas::FrameHeader c_header_to_frame_header(const KivoFrameHeader& h) {
  // The search for the NUL is bounded by the field's size, so a name that fills the whole field is
  // read without going past its end. "emf" followed by a NUL gives len 3; a full field with no NUL
  // gives len 32.
  schemas::FrameHeader out;
  out.seq = h.seq;
  out.timestamp_us = h.timestamp_us;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(h.frame_id);
  const void* nul = std::memchr(h.frame_id, 0, sizeof h.frame_id);
  const std::size_t len =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - h.frame_id) : sizeof h.frame_id;
  out.frame_id = kivo_core::text::utf8_lossy(std::span<const std::uint8_t>(bytes, len));
  return out;
}

// The EMF input's checks and conversion; -1 with the function's texts.
kivo::Result<schemas::EmfPoseArray, std::int32_t> offline_emf_input(const char* fn, const KivoEmfPoseArray* input) {
  // input must be tested before input->poses is read through it. A refusal carries the status that
  // fail returned, so the caller passes the error on as it stands and does not report it a second
  // time.
  if (input == nullptr) return kivo::err(fail(kErrInvalidArg, fmt::format("{}: NULL input", fn)));
  if (input->poses == nullptr) return kivo::err(fail(kErrInvalidArg, fmt::format("{}: NULL input->poses", fn)));
  // The length must match exactly: 4 and 6 are both refused. It is the host's own statement, so
  // poses must really point to that many entries; the loop below reads them with no further test.
  if (input->poses_len != kEmfPoses) {
    return kivo::err(
        fail(kErrInvalidArg, fmt::format("{}: input->poses_len must be {}, got {}", fn, kEmfPoses, input->poses_len)));
  }
  schemas::EmfPoseArray out;
  out.header = c_header_to_frame_header(input->header);
  out.poses.reserve(kEmfPoses);
  for (std::size_t i = 0; i < kEmfPoses; ++i) {
    const KivoEmfPose& p = input->poses[i];
    schemas::EmfPose pose;
    // Components are copied index by index, with no reordering or normalisation, so the host's
    // record and the message must agree on what each index means.
    pose.pose.position = {p.position[0], p.position[1], p.position[2]};
    pose.pose.orientation = {p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3]};
    pose.confidence = p.confidence;
    out.poses.push_back(pose);
  }
  return out;
}

// Builds a message that shares no memory with the host's record. The covariances are copied whole,
// from the first to the last element of the host's arrays, so the message's arrays must be at
// least as long.
schemas::ImuData c_imu_to_message(const KivoImuData& in) {
  schemas::ImuData out;
  out.header = c_header_to_frame_header(in.header);
  out.orientation = {in.orientation[0], in.orientation[1], in.orientation[2], in.orientation[3]};
  std::copy(std::begin(in.orientation_covariance), std::end(in.orientation_covariance),
            out.orientation_covariance.begin());
  out.angular_velocity = {in.angular_velocity[0], in.angular_velocity[1], in.angular_velocity[2]};
  std::copy(std::begin(in.angular_velocity_covariance), std::end(in.angular_velocity_covariance),
            out.angular_velocity_covariance.begin());
  out.linear_acceleration = {in.linear_acceleration[0], in.linear_acceleration[1], in.linear_acceleration[2]};
  std::copy(std::begin(in.linear_acceleration_covariance), std::end(in.linear_acceleration_covariance),
            out.linear_acceleration_covariance.begin());
  return out;
}

// The three EMF computations: checks, the pipeline's call, the record.
template <class Rec, class Compute>
std::int32_t offline_compute_emf(const char* fn, KivoGloveOffline* pipeline, const KivoEmfPoseArray* input, Rec* out,
                                 Compute compute) {
  // The handle and the destination are checked before the input, so nothing is converted or
  // computed for a result that could not be delivered.
  if (auto refused = refuse_null(fn, {{pipeline == nullptr, "NULL pipeline"}, {out == nullptr, "NULL out"}})) {
    return *refused;
  }
  auto frame = offline_emf_input(fn, input);
  if (!frame) return frame.error();
  // A reference of the call's own: the pipeline object lives until the computation returns, even
  // if the handle gives up its reference meanwhile. Taking the copy still needs a live handle.
  const std::shared_ptr<OfflinePipeline> keep = pipeline->object;
  auto result = compute(*keep, *frame);
  if (!result) return report_sdk_error(result.error());
  // The record is filled in a zeroed local and assigned in one step, so a failed call leaves the
  // host's record as it was. The assignment does not free an array that out already held: a record
  // that is used again must go through its free function first.
  Rec rec{};
  records::convert(rec, *result);
  *out = rec;
  return kOk;
}

// The IMU counterpart of offline_compute_emf, with the segment as a parameter instead of a
// callable. The input is converted in full before out is written, so in and out may be the same
// record.
std::int32_t offline_compute_imu(const char* fn, ImuSegment segment, KivoGloveOffline* pipeline, const KivoImuData* in,
                                 KivoImuData* out) {
  if (auto refused = refuse_null(
          fn, {{pipeline == nullptr, "NULL pipeline"}, {in == nullptr, "NULL in"}, {out == nullptr, "NULL out"}})) {
    return *refused;
  }
  const std::shared_ptr<OfflinePipeline> keep = pipeline->object;
  auto result = keep->compute_imu_data(segment, c_imu_to_message(*in));
  if (!result) return report_sdk_error(result.error());
  KivoImuData rec{};
  records::convert(rec, *result);
  *out = rec;
  return kOk;
}

// Frees the record's array when it has one and leaves it NULL with 0.
template <class E>
void free_offline_array(E*& data, std::size_t& len) noexcept {
  // The length takes part in the decision, so the host must leave it as the computation set it.
  // Both fields are references into the record: after one call they hold NULL and 0, and a second
  // call on the same record frees nothing.
  if (data != nullptr && len != 0) std::free(data);
  data = nullptr;
  len = 0;
}

}  // namespace

extern "C" {

int32_t kivo_glove_offline_create(const char* serial_number, int32_t hand_side, const char* urdf_path,
                                  KivoGloveOffline** out_pipeline) noexcept {
  constexpr const char* fn = "kivo_glove_offline_create";
  return call_frame(fn, [&]() -> int32_t {
    // Once this check has passed, the host's pointer is set to NULL before the other arguments are
    // looked at, so after a later failure it holds NULL and not an old handle.
    if (auto refused = refuse_null(fn, {{out_pipeline == nullptr, "NULL out_pipeline"}})) return *refused;
    *out_pipeline = nullptr;
    // 0 is left and 1 is right. Other numbers must stop here, because the choice further down
    // tests for 1 alone and would take a 2 as left.
    if (hand_side != 0 && hand_side != 1) {
      return fail(kErrInvalidArg, fmt::format("{}: unknown hand_side {}", fn, hand_side));
    }
    auto sn = c_str_arg(serial_number);
    if (!sn) return sn.error();
    // A NULL urdf_path leaves this empty, which reaches the pipeline's factory as "no path given".
    // A path that is given is copied into a string of its own.
    std::optional<std::string> path;
    if (urdf_path != nullptr) {
      auto p = c_str_arg(urdf_path);
      if (!p) return p.error();
      path = std::string(*p);
    }
    auto pipeline = kivo_sdk::devices::kivo_glove::create_offline_pipeline(
        *sn, hand_side == 1 ? Handedness::Right : Handedness::Left, path);
    if (!pipeline) return report_sdk_error(pipeline.error());
    *out_pipeline = box_handle<KivoGloveOffline>(std::move(pipeline).value());
    return kOk;
  });
}

// Gives up the handle's reference; the host must not use the handle afterwards. A computation that
// already took its own reference keeps the pipeline object alive until it ends.
void kivo_glove_offline_free(KivoGloveOffline* pipeline) noexcept {
  call_frame("kivo_glove_offline_free", [&] { release_handle(pipeline); });
}

// The result is cast straight to int32_t, here and in kivo_glove_offline_urdf_source, so the
// numbers behind those values are part of the C interface and must stay stable.
int32_t kivo_glove_offline_handedness(KivoGloveOffline* pipeline, int32_t* out) noexcept {
  constexpr const char* fn = "kivo_glove_offline_handedness";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{pipeline == nullptr, "NULL pipeline"}, {out == nullptr, "NULL out"}})) {
      return *refused;
    }
    *out = static_cast<int32_t>(handle_object(pipeline).hand_side());
    return kOk;
  });
}

int32_t kivo_glove_offline_serial_number(KivoGloveOffline* pipeline, char* buf, size_t buf_len,
                                         size_t* out_needed) noexcept {
  constexpr const char* fn = "kivo_glove_offline_serial_number";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{pipeline == nullptr, "NULL pipeline"}})) return *refused;
    return copy_c_string_out(fn, handle_object(pipeline).serial_number(), buf, buf_len, out_needed);
  });
}

int32_t kivo_glove_offline_urdf_source(KivoGloveOffline* pipeline, int32_t* out) noexcept {
  constexpr const char* fn = "kivo_glove_offline_urdf_source";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{pipeline == nullptr, "NULL pipeline"}, {out == nullptr, "NULL out"}})) {
      return *refused;
    }
    *out = static_cast<int32_t>(handle_object(pipeline).urdf_source());
    return kOk;
  });
}

int32_t kivo_glove_offline_urdf_source_path(KivoGloveOffline* pipeline, char* buf, size_t buf_len,
                                            size_t* out_needed) noexcept {
  constexpr const char* fn = "kivo_glove_offline_urdf_source_path";
  return call_frame(fn, [&]() -> int32_t {
    if (auto refused = refuse_null(fn, {{pipeline == nullptr, "NULL pipeline"}})) return *refused;
    const std::optional<std::string>& path = handle_object(pipeline).urdf_source_path();
    // A pipeline without a path is a success with an empty string, not an error. The needed size
    // is then 1, for the NUL alone, and buf is touched only if it has room for that byte.
    if (!path) {
      if (out_needed != nullptr) *out_needed = 1;
      if (buf != nullptr && buf_len != 0) buf[0] = '\0';
      return kOk;
    }
    // A path need not be valid UTF-8, so it is cleaned up before the copy. The size reported to
    // the host is that of the resulting text, which can differ from path->size().
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path->data());
    const std::string text = kivo_core::text::utf8_lossy(std::span<const std::uint8_t>(bytes, path->size()));
    return copy_c_string_out(fn, text, buf, buf_len, out_needed);
  });
}

// The type of out selects the record and its conversion, the lambda selects the computation, and
// the two must belong together. The array in the result goes back through
// kivo_hand_joint_angles_free.
int32_t kivo_glove_offline_compute_hand_joint_angles(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                                     ZuveZaveJointAngles* out) noexcept {
  constexpr const char* fn = "kivo_glove_offline_compute_hand_joint_angles";
  return call_frame(fn, [&]() -> int32_t {
    return offline_compute_emf(fn, pipeline, input, out, [](OfflinePipeline& p, const schemas::EmfPoseArray& f) {
      return p.compute_hand_joint_angles(f);
    });
  });
}

int32_t kivo_glove_offline_compute_hand_skeleton(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                                 ZuveZaveSkeleton* out) noexcept {
  constexpr const char* fn = "kivo_glove_offline_compute_hand_skeleton";
  return call_frame(fn, [&]() -> int32_t {
    return offline_compute_emf(fn, pipeline, input, out, [](OfflinePipeline& p, const schemas::EmfPoseArray& f) {
      return p.compute_hand_skeleton(f);
    });
  });
}

int32_t kivo_glove_offline_compute_tip_poses(KivoGloveOffline* pipeline, const KivoEmfPoseArray* input,
                                             KivoFingertipPoses* out) noexcept {
  constexpr const char* fn = "kivo_glove_offline_compute_tip_poses";
  return call_frame(fn, [&]() -> int32_t {
    return offline_compute_emf(fn, pipeline, input, out, [](OfflinePipeline& p, const schemas::EmfPoseArray& f) {
      return p.compute_tip_poses(f);
    });
  });
}

// One row makes one exported function. The first argument is pasted into the function's name and
// into its error texts, the second names the ImuSegment value: (palm, Palm) gives
// kivo_glove_offline_compute_imu_data_palm working on ImuSegment::Palm. A mismatched pair would
// compile and compute the wrong segment.
#define KIVO_OFFLINE_IMU(segment_name, Segment)                                                                      \
  int32_t kivo_glove_offline_compute_imu_data_##segment_name(KivoGloveOffline* pipeline, const KivoImuData* in,      \
                                                             KivoImuData* out) noexcept {                            \
    constexpr const char* fn = "kivo_glove_offline_compute_imu_data_" #segment_name;                                 \
    return call_frame(fn,                                                                                            \
                      [&]() -> int32_t { return offline_compute_imu(fn, ImuSegment::Segment, pipeline, in, out); }); \
  }
KIVO_OFFLINE_IMU(palm, Palm)
KIVO_OFFLINE_IMU(thumb, Thumb)
KIVO_OFFLINE_IMU(index, Index)
KIVO_OFFLINE_IMU(middle, Middle)
KIVO_OFFLINE_IMU(ring, Ring)
KIVO_OFFLINE_IMU(pinky, Pinky)
#undef KIVO_OFFLINE_IMU

void kivo_hand_joint_angles_free(ZuveZaveJointAngles* angles) noexcept {
  // Frees the array inside the record, not the record itself, which stays the host's. The same
  // holds for the two frees below.
  if (angles != nullptr) free_offline_array(angles->fingers, angles->fingers_len);
}

void kivo_hand_skeleton_free(ZuveZaveSkeleton* skeleton) noexcept {
  if (skeleton != nullptr) free_offline_array(skeleton->joints, skeleton->joints_len);
}

void kivo_fingertip_poses_free(KivoFingertipPoses* poses) noexcept {
  if (poses != nullptr) free_offline_array(poses->poses, poses->poses_len);
}

}  // extern "C"
