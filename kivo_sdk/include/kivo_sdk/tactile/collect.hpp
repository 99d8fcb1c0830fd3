// One step of a tactile calibration: for a fixed time, the glove's tactile
// frames are paired with the hand's joint angles measured at nearly the same
// time (within 50 ms) and the paired frames written as one calibration bag.
// Blocking: the caller's thread waits for the whole step while two tasks on
// a private 2-thread runtime receive the two streams. Log target
// "kivo_sdk::tactile::collect".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/sync.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/hub/message_source.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace kivo_sdk::tactile {

using kivo_core::schemas::HandJointAngles;
using kivo_core::schemas::TactileFrame;

inline constexpr std::string_view kCollectLogTarget = log_target::kTactileCollectTarget;
// A tactile frame pairs with a pose at most this far from it.
inline constexpr std::uint64_t kPairWindowUs = 50'000;
inline constexpr std::size_t kMinAlignedFrames = 50;

using hub::MessageSource;

// What a collection needs of the glove.
class CollectDevice {
 public:
  virtual ~CollectDevice() = default;
  virtual std::string serial_number() const = 0;
  virtual kivo::Result<std::string, SdkError> hand_side() const = 0;
  virtual kivo::Result<std::unique_ptr<MessageSource<HandJointAngles>>, SdkError> subscribe_pose() const = 0;
  virtual kivo::Result<std::unique_ptr<MessageSource<TactileFrame>>, SdkError> subscribe_tactile() const = 0;
};

// The glove's "hand_side", "hand_joint_angles" and "tactile".
std::unique_ptr<CollectDevice> glove_collect_device(device::KivoDevice::Ptr glove);

struct CollectEvent {
  struct Status {
    std::string text;  // "ready", "saving"
  };
  struct Progress {
    float elapsed_s = 0.0f;
    std::uint32_t paired = 0;
    std::uint64_t drop_no_pose = 0;
    std::uint64_t drop_stale = 0;
  };
  std::variant<Status, Progress> event;
};

struct CollectOutcome {
  std::filesystem::path bag_path;
  std::uint64_t tactile_rx = 0;
  std::uint64_t pose_rx = 0;
  std::uint64_t drop_no_pose = 0;
  std::uint64_t drop_stale = 0;
  std::uint64_t drop_dim = 0;
  std::uint32_t paired_frames = 0;
  float drop_fraction = 0.0f;
  float tactile_dynamic_range = 0.0f;
  bool tactile_flat = true;
  bool joints_moved = false;
};

struct CollectRequest {
  std::string user_id;
  std::uint32_t step = 0;
  std::string pose;
  float seconds = 0.0f;
  std::optional<std::string> output;  // relative: below the glove's calibration-data directory
  std::function<void(const CollectEvent&)> on_event;
  std::function<bool()> cancelled;
  std::shared_ptr<const execute::ExecutorClock> clock = execute::system_executor_clock();
  // The bag may grow to this many bytes: a frame that would pass it ends the
  // recording as if its time were up (the bag reader's limit).
  std::uint64_t max_bag_bytes = kivo_tactile_calibrator::kMaxBagBytes;
};

// True when one of the 20 joint columns spans more than 1e-4 over the
// frames; false for none.
bool joints_vary(std::span<const double> qpos, std::size_t frames);

// The bag file of a step: "step{step}_{pose}.bag" in `base`, or per `output`
// (an absolute path as it is, a relative one below `base`; a ".bag" path is
// the file itself, another the directory of the named file).
std::filesystem::path collect_bag_path(const std::filesystem::path& base, std::uint32_t step, std::string_view pose,
                                       const std::optional<std::string>& output);

// The bag's encoded size with `frames` frames, for these texts.
std::uint64_t bag_bytes_for(std::string_view pose, std::string_view hand_side, std::size_t frames);

// What the two receiving tasks share with the caller's thread.
class CollectState {
 public:
  // `empty_bag_bytes`: the encoded size of the step's bag without frames.
  CollectState(std::uint64_t max_bag_bytes, std::uint64_t empty_bag_bytes);

  void on_pose(const HandJointAngles& msg);
  void on_tactile(const TactileFrame& frame);
  // A stream ended or failed: the first message is kept, and both tasks stop.
  void fail(std::string message);
  void stop();
  bool stopped() const noexcept { return stop_flag_.load(); }
  const kivo::rt::CancellationToken& stop_token() const noexcept { return stop_token_; }
  // Set once a frame did not fit the bag.
  bool full() const noexcept { return full_.load(); }
  std::optional<std::string> failure() const;
  std::uint32_t paired() const;

  std::atomic<std::uint64_t> tactile_rx{0};
  std::atomic<std::uint64_t> pose_rx{0};
  std::atomic<std::uint64_t> drop_dim{0};
  std::atomic<std::uint64_t> drop_no_pose{0};
  std::atomic<std::uint64_t> drop_stale{0};

  struct Lists {
    std::vector<double> t;
    std::vector<double> qpos;
    std::vector<float> pressure;
  };
  Lists take_lists();

 private:
  struct PoseSnapshot {
    std::array<double, kivo_tactile_calibrator::kJoints> q{};
    std::uint64_t timestamp_us = 0;
  };
  std::uint64_t max_bag_bytes_;
  std::uint64_t base_bag_bytes_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> full_{false};
  kivo::rt::CancellationToken stop_token_;
  mutable std::mutex failure_mu_;
  std::optional<std::string> failure_;
  std::mutex pose_mu_;
  std::optional<PoseSnapshot> pose_;
  // Touched by the tactile task only.
  std::optional<std::int64_t> t0_;
  std::int64_t last_accepted_ = INT64_MIN;
  bool warned_order_ = false;
  std::atomic<bool> logged_dim_{false};
  mutable std::mutex t_mu_;
  std::vector<double> t_;
  std::mutex qpos_mu_;
  std::vector<double> qpos_;
  std::mutex pressure_mu_;
  std::vector<float> pressure_;
};

kivo::rt::Task<void> pose_task(std::unique_ptr<MessageSource<HandJointAngles>> source,
                               std::shared_ptr<CollectState> state);
kivo::rt::Task<void> tactile_task(std::unique_ptr<MessageSource<TactileFrame>> source,
                                  std::shared_ptr<CollectState> state);

// Records one step and writes its bag. Errors: the calibration-data
// directory's own, else Internal "tactile collect: " and the chain of causes.
kivo::Result<CollectOutcome, SdkError> run(const CollectDevice& glove, const CollectRequest& request);

}  // namespace kivo_sdk::tactile
