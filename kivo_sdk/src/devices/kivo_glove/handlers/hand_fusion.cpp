/*
 * Refines each solved hand frame with one fusion step per finger and puts the resulting angles,
 * skeleton and tip poses into the shared outputs under the glove's serial number. HandFusion::run
 * prepares the filters on its first frame, steps the five fingers and lets synthesized_frame merge
 * the results with the solver's own values. The filter states are shared and each has its mutex,
 * but the stage's other members have none, so run and reset on one stage must not overlap.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/hand_fusion.hpp"

#include <chrono>
#include <utility>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/serial_registry.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion {

namespace schemas = kivo_core::schemas;
namespace ff = algorithms::finger_fusion;

namespace {

struct FingerEntry {
  std::string_view name;
  std::size_t first_joint;
};
// Each finger owns four consecutive joints from first_joint on, so the pinky has 17 to 20; joint 0
// belongs to none. The order must match the finger order of the EMF poses and the solver, as all
// are indexed by the same k.
constexpr std::array<FingerEntry, 5> kFingerList{
    {{"thumb", 1}, {"index", 5}, {"middle", 9}, {"ring", 13}, {"pinky", 17}}};

ff::Vec3 vec(const std::array<float, 3>& p) { return ff::Vec3(p[0], p[1], p[2]); }
std::array<float, 3> arr(const ff::Vec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}
schemas::Quaternion<float> quat(const ff::Mat3& r) {
  const auto q = ff::rotation_to_quaternion(r);
  return {q[0], q[1], q[2], q[3]};
}

// The EMF confidence of finger k, 1.0 when the frame has no such pose.
double emf_confidence(const schemas::EmfPoseArray& emf, std::size_t k) {
  return k < emf.poses.size() ? static_cast<double>(emf.poses[k].confidence) : 1.0;
}

bool is_right(Handedness side) { return side == Handedness::Right; }

}  // namespace

void FusionHealth::add(double ms) {
  double ema;
  std::uint64_t n;
  {
    std::lock_guard lock(m_);
    // A moving average in which a new frame weighs 2 percent: at 1.0 ms, a frame of 2.0 ms moves
    // it to 1.02 ms. Copies are taken under the lock so that logging happens outside it.
    ema_ += 0.02 * (ms - ema_);
    n = ++frames_;
    ema = ema_;
  }
  if (n % kHealthEvery == 0)
    KIVO_DEBUG(log_target::kGloveHandJointAnglesTarget, "hand_joint_angles fusion health (5 fingers): ema={}", ema);
}

double FusionHealth::ema_ms() const noexcept {
  std::lock_guard lock(m_);
  return ema_;
}

std::uint64_t FusionHealth::frames() const noexcept {
  std::lock_guard lock(m_);
  return frames_;
}

FusionHealth& fusion_health() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* h = new FusionHealth();
  return *h;
}

// Starts from the solver's values and replaces only fingers whose fusion gave an fk, so the
// messages stay complete when some fingers fail. Tips and skeleton carry the EMF frame's sequence
// and time with the wrist frame, while the joint angles keep the solution's header.
SynthesizedFrame synthesized_frame(const hand_joint_angles::FusionFrame& frame,
                                   const std::array<std::optional<ff::FingerResult>, 5>& fused,
                                   std::string_view wrist_frame) {
  const algorithms::hand_solver::HandSolution& s = frame.solution;
  schemas::FrameHeader header;
  header.seq = frame.emf.header.seq;
  header.timestamp_us = frame.emf.header.timestamp_us;
  header.frame_id = std::string(wrist_frame);

  SynthesizedFrame out;
  out.tips.header = header;
  out.tips.poses.reserve(s.tips.size());
  for (std::size_t k = 0; k < s.tips.size(); ++k) {
    schemas::FingertipPose tip;
    tip.pose = s.tips[k];
    // Position 3 is the end of the finger's chain. There are only three rotations for four
    // positions, so the tip uses the last one.
    if (fused[k] && fused[k]->fk) tip.pose = {arr(fused[k]->fk->positions[3]), quat(fused[k]->fk->rotations[2])};
    tip.confidence = static_cast<float>(emf_confidence(frame.emf, k));
    out.tips.poses.push_back(tip);
  }

  out.skeleton.header = header;
  out.skeleton.joints.reserve(s.joints.size());
  for (std::size_t i = 0; i < s.joints.size(); ++i) {
    schemas::SkeletonJoint j;
    j.name = std::string(s.joints[i].name);
    j.pose = s.joints[i].pose;
    j.confidence = i == 0 ? 1.0f : static_cast<float>(emf_confidence(frame.emf, (i - 1) / 4));
    out.skeleton.joints.push_back(std::move(j));
  }
  for (std::size_t k = 0; k < fused.size(); ++k) {
    if (!fused[k] || !fused[k]->fk) continue;
    const ff::FingerFk& fk = *fused[k]->fk;
    const std::size_t first = kFingerList[k].first_joint;
    for (std::size_t i = 0; i < 4; ++i) {
      ff::Mat3 r;
      // Joints 0 and 1 take rotations 0 and 1, and joints 2 and 3 share rotation 2. The thumb's
      // first joint is the exception and gets the identity.
      if (i == 0) {
        r = k == 0 ? ff::Mat3::Identity() : fk.rotations[0];
      } else {
        r = fk.rotations[i == 1 ? 1 : 2];
      }
      out.skeleton.joints[first + i].pose = {arr(fk.positions[i]), quat(r)};
    }
  }

  out.joint_angles.header = s.header;
  out.joint_angles.fingers.reserve(s.fingers.size());
  for (std::size_t k = 0; k < s.fingers.size(); ++k) {
    schemas::FusedFingerJointAngles f;
    f.angles = s.fingers[k].angles;
    f.confidence = s.fingers[k].confidence;
    // Stays 0 for a finger without an fk, whose angles are then the solver's own.
    f.state = 0;
    if (fused[k] && fused[k]->fk) {
      f.angles = fused[k]->angles;
      f.state = static_cast<std::uint8_t>(fused[k]->state);
    }
    out.joint_angles.fingers.push_back(f);
  }
  return out;
}

// sn_ reads the member store_, since the parameter has already been moved from, so store_ must be
// declared before sn_. Only the first FingerFusion gets true, matching the thumb's place in
// kFingerList.
HandFusion::HandFusion(params::SdkParamStore::Ptr store, Handedness side)
    : store_(std::move(store)),
      side_(side),
      sn_(store_ ? store_->device_sn() : std::string()),
      wrist_frame_(model::wrist_frame(side)),
      thumb_base_(is_right(side) ? ff::kRightThumbBase : ff::kLeftThumbBase),
      fingers_{ff::FingerFusion(true, is_right(side)), ff::FingerFusion(false, is_right(side)),
               ff::FingerFusion(false, is_right(side)), ff::FingerFusion(false, is_right(side)),
               ff::FingerFusion(false, is_right(side))} {}

// Needs a non-null store_, which run checks first. The states come from get_or_create and may be
// in use elsewhere, so each is configured under its own lock.
void HandFusion::build_finger_list() {
  filters_.clear();
  for (const FingerEntry& e : kFingerList) {
    auto state = model::KfSharedState::get_or_create(*store_, side_, e.name);
    {
      std::lock_guard lock(state->mu);
      ff::configure_filter(state->filter, is_right(side_));
    }
    filters_.push_back(std::move(state));
  }
  for (ff::FingerFusion& f : fingers_) f.reset(is_right(side_));
}

void HandFusion::run(const hand_joint_angles::FusionFrame& frame) {
  if (!store_) return;
  const auto started = std::chrono::steady_clock::now();
  const double t = static_cast<double>(frame.emf.header.timestamp_us) * 1e-6;
  double dt = ff::kDefaultFrameDt;
  // Only a positive step below the limit is used. The first frame, a repeated or backward
  // timestamp and a long pause all fall back to the default, so dt is never zero or negative
  // through the timestamps.
  if (previous_time_ && t - *previous_time_ > 0 && t - *previous_time_ < ff::kMaxFrameDt) dt = t - *previous_time_;
  previous_time_ = t;
  // Empty on the first frame and again after reset, so the filters are configured anew before they
  // are stepped.
  if (filters_.empty()) build_finger_list();

  const algorithms::hand_solver::HandSolution& s = frame.solution;
  std::array<std::optional<ff::FingerResult>, 5> fused;
  bool any = false;
  for (std::size_t k = 0; k < kFingerList.size(); ++k) {
    ff::FingerFrame in;
    // With fewer EMF poses than fingers, the finger keeps the default confidence and orientation
    // of FingerFrame but is still stepped with the solver's joints.
    if (k < frame.emf.poses.size()) {
      const schemas::EmfPose& pose = frame.emf.poses[k];
      in.confidence = pose.confidence;
      in.orientation_xyzw = Eigen::Vector4d(pose.pose.orientation.x, pose.pose.orientation.y, pose.pose.orientation.z,
                                            pose.pose.orientation.w);
    }
    for (std::size_t i = 0; i < 4; ++i) in.joints[i] = vec(s.joints[kFingerList[k].first_joint + i].pose.position);
    in.solver = s.fingers[k].angles;
    ff::FingerResult r;
    {
      std::lock_guard lock(filters_[k]->mu);
      r = fingers_[k].step(filters_[k]->filter, in, dt, thumb_base_);
    }
    if (r.fk) any = true;
    fused[k] = std::move(r);
  }

  // If no finger has an fk, nothing is put and the earlier outputs stay as they are.
  if (any) {
    SynthesizedFrame out = synthesized_frame(frame, fused, wrist_frame_);
    SynthesizedOutputs& outputs = synthesized_outputs();
    outputs.joint_angles.put(sn_, std::make_shared<const schemas::FusedHandJointAngles>(std::move(out.joint_angles)));
    outputs.hand_skeleton.put(sn_, std::make_shared<const schemas::HandSkeleton>(std::move(out.skeleton)));
    outputs.tip_poses.put(sn_, std::make_shared<const schemas::FingertipPoses>(std::move(out.tips)));
  }
  fusion_health().add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

// Does nothing if no frame has run since the last reset, as filters_ is then still empty.
// Otherwise it also removes this serial's outputs, so readers do not keep getting results from
// before the reset, and forgets the last time, so the next frame starts with the default dt.
void HandFusion::reset() {
  if (filters_.empty()) return;
  for (const auto& state : filters_) {
    std::lock_guard lock(state->mu);
    state->filter.reset();
  }
  filters_.clear();
  synthesized_outputs().remove(sn_);
  for (ff::FingerFusion& f : fingers_) f.reset(is_right(side_));
  previous_time_.reset();
}

std::unique_ptr<hand_joint_angles::FusionStage> make_stage(const params::SdkParamStore::Ptr& store, Handedness side) {
  return std::make_unique<HandFusion>(store, side);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_fusion
