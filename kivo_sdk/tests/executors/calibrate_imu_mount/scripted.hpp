// Doubles for the IMU-mount executor's tests: a clock that moves a fixed
// step on every reading (so that the progress clocks run while items are
// handled, with no thread timing involved), a scripted identification, and
// an opener whose attempts replay prepared item lists.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <map>

#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/executor.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/options.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount::testing {

using kivo_core::schemas::EmfPoseArray;

class TickingClock final : public execute::ExecutorClock {
 public:
  explicit TickingClock(Duration tick = std::chrono::milliseconds(2)) : tick_(tick) {}
  Instant now() const override {
    std::lock_guard l(m_);
    now_ += tick_;
    return now_;
  }
  kivo::rt::Task<void> sleep(Duration d) const override {
    advance(d);
    co_return;
  }
  void sleep_blocking(Duration d) const override { advance(d); }
  void advance(Duration d) const {
    std::lock_guard l(m_);
    now_ += d;
  }

 private:
  mutable std::mutex m_;
  mutable Instant now_{};
  Duration tick_;
};

// IMU samples at 200 Hz from `t0`: `rest_s` seconds still, then `motion_s`
// seconds turning at 1 rad/s, then `tail_s` still again.
inline std::vector<ImuMountStepStream> protocol_items(double t0, double rest_s, double motion_s, double tail_s = 0) {
  std::vector<ImuMountStepStream> out;
  const int n = static_cast<int>(std::lround((rest_s + motion_s + tail_s) / 0.005));
  for (int i = 0; i < n; ++i) {
    ImuMountSample s;
    s.t = t0 + i * 0.005;
    const double u = i * 0.005;
    s.gyro = (u >= rest_s && u < rest_s + motion_s) ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d::Zero();
    s.accel = {0, 0, 9.81};
    out.emplace_back(s);
  }
  return out;
}

inline EmfPoseArray emf_frame(double t, std::size_t poses = 5) {
  EmfPoseArray f;
  f.header.timestamp_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  f.poses.resize(poses);
  for (auto& p : f.poses) {
    p.pose.orientation.w = 1.0f;
    p.confidence = 0.9f;
  }
  return f;
}

// The summary says "complete" (two phases of 60°, 2.5 s trailing rest) once
// the list holds `complete_at` samples, and "one phase" before.
struct CountingSummary {
  std::size_t complete_at = 400;
  kf_calib::ImuRecordingSummary operator()(std::span<const ImuMountSample> imu) const {
    kf_calib::ImuRecordingSummary s;
    if (imu.size() >= complete_at) {
      s.phases = {{0, 1, 60.0}, {1, 2, 60.0}};
      s.total_sweep_deg = 500.0;
      s.trailing_rest_s = 2.5;
    } else {
      s.phases = {{0, 1, 40.0}};
      s.total_sweep_deg = 40.0;
    }
    return s;
  }
};

struct SeenJob {
  Target target;
  std::size_t imu = 0;
  std::vector<std::size_t> emf;
  double first_imu_t = 0, first_emf_t = NAN;
  double grav_up_sign = 0, rho = 0;
};

inline kf_calib::FingerIdentification finger_result(double angle = 0.3) {
  kf_calib::FingerIdentification f;
  f.mount.r_dh = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  f.mount.grav_y = 0.98;
  f.mount.sep_deg = 89.5;
  f.rx.r_rx = Eigen::AngleAxisd(-angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
  f.rx.n_pairs = 812;
  f.rx.n_kept = 790;
  f.rx.res_p90_deg = NAN;  // written as null
  return f;
}

inline kf_calib::PalmMountResult palm_result() {
  kf_calib::PalmMountResult p;
  p.r_palm = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
  p.n_pairs = 900;
  p.n_kept = 850;
  p.cons_rej = 12;
  p.used_per_finger = {900, 899, 898, 897};
  p.swept_deg = 512.0;
  return p;
}

class ScriptedIdentification final : public ImuMountIdentification {
 public:
  using Outcome = kivo::Result<MountIdentification, IdentificationError>;

  std::function<kf_calib::ImuRecordingSummary(std::span<const ImuMountSample>)> summary = CountingSummary{};

  // Outcomes in call order; when they run out, a finger or palm result.
  void script(Outcome o) {
    std::lock_guard l(m_);
    outcomes_.push_back(std::move(o));
  }
  std::vector<SeenJob> jobs() const {
    std::lock_guard l(m_);
    return jobs_;
  }

  kf_calib::ImuRecordingSummary summarize_motion(std::span<const ImuMountSample> imu) const override {
    return summary(imu);
  }
  Outcome identify_step(const IdentificationJob& job) const override {
    std::lock_guard l(m_);
    SeenJob seen{job.target, job.imu.size(),   {},     job.imu.empty() ? 0.0 : job.imu.front().t,
                 NAN,        job.grav_up_sign, job.rho};
    for (const auto& list : job.emf) {
      seen.emf.push_back(list.size());
      if (!list.empty() && std::isnan(seen.first_emf_t)) seen.first_emf_t = list.front().t;
    }
    jobs_.push_back(seen);
    if (!outcomes_.empty()) {
      Outcome o = std::move(outcomes_.front());
      outcomes_.pop_front();
      return o;
    }
    if (job.target == Target::Palm) return MountIdentification(palm_result());
    return MountIdentification(finger_result());
  }

 private:
  mutable std::mutex m_;
  mutable std::deque<Outcome> outcomes_;
  mutable std::vector<SeenJob> jobs_;
};

// Each attempt gets the next script's items, queued before the attempt
// starts; the queue then closes, or stays open (nothing more arrives).
struct AttemptScript {
  std::vector<ImuMountStepStream> items;
  bool close_after = false;
};

class ScriptedStreams {
 public:
  void add(AttemptScript s) {
    std::lock_guard l(m_);
    scripts_.push_back(std::move(s));
  }
  // A failure for the next subscription of `topic`.
  void fail(std::string topic, std::string error) {
    std::lock_guard l(m_);
    failures_[std::move(topic)] = std::move(error);
  }
  std::vector<std::string> topics() const {
    std::lock_guard l(m_);
    return topics_;
  }
  std::size_t open_senders() const {
    std::lock_guard l(m_);
    return senders_.size();
  }

  StepStreamOpener opener() {
    return [this](const device::KivoDevice&, std::string_view topic) -> kivo::Result<StepStreams, std::string> {
      std::lock_guard l(m_);
      topics_.emplace_back(topic);
      if (auto it = failures_.find(std::string(topic)); it != failures_.end()) {
        return kivo::err(fmt::format("subscribe '{}': {}", topic, it->second));
      }
      auto [tx, rx] = kivo::rt::mpsc::unbounded_channel<ImuMountStepStream>();
      AttemptScript s;
      if (!scripts_.empty()) {
        s = std::move(scripts_.front());
        scripts_.pop_front();
      }
      for (auto& item : s.items) EXPECT_TRUE(tx.send(std::move(item)).ok());
      if (!s.close_after) senders_.push_back(std::move(tx));
      return StepStreams{std::move(rx), StopHandle(kivo::rt::CancellationToken{})};
    };
  }

 private:
  mutable std::mutex m_;
  std::deque<AttemptScript> scripts_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> topics_;
  std::vector<kivo::rt::mpsc::UnboundedSender<ImuMountStepStream>> senders_;
};

}  // namespace kivo_sdk::executors::calibrate_imu_mount::testing
