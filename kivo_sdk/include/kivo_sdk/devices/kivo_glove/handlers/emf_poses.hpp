// emf_poses: the glove's raw EMF frames (emf_raw_data) solved into receiver
// poses in the SDK's axes, each receiver on the hemisphere its finger can
// reach. One solver and one task per subscription. Log target
// "kivo_sdk::devices::kivo_glove::handlers::emf_poses".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_sdk/algorithms/emf_solver.hpp"
#include "kivo_sdk/algorithms/reachability.hpp"
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/resource_table/resource_table.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses {

inline constexpr std::string_view kTarget = model::kEmfPosesTarget;
inline constexpr std::size_t kOutputCapacity = 16;
inline constexpr std::size_t kFingers = 5;

inline constexpr LoopTexts kTexts{kTarget, "emf_poses", "Failed to deserialize EmfRawData: {}",
                                  "EMF poses handler lagged {} messages", "EMF poses handler: source closed"};

// The solver's pose in the SDK's axes: position (x, y, z) -> (-x, z, y),
// orientation c2 ⊗ q ⊗ c1.
kivo_core::schemas::EmfPose to_sdk_axes(const kivo_core::schemas::EmfPose& pose);

// Positive finite confidence and a finite position.
bool is_valid(const kivo_core::schemas::EmfPose& pose) noexcept;

// The per-frame work after solving: the axis change, the right hand's turn
// about z and the choice of hemisphere per receiver (by the reachability
// planes when there are any, else by continuity from the first frame with a
// valid pose).
class EmfPoseTracker {
 public:
  explicit EmfPoseTracker(Handedness side) : side_(side) {}

  void set_planes(std::optional<algorithms::ReachPlanes> planes) { planes_ = std::move(planes); }
  bool has_planes() const noexcept { return planes_.has_value(); }
  bool flip_pending() const noexcept { return flip_pending_; }

  // Solves `raw` and corrects the poses; flips are told to the solver.
  kivo_core::schemas::EmfPoseArray process(algorithms::EmfSolver& solver, const kivo_core::schemas::EmfRawData& raw,
                                           std::string_view frame_name);

 private:
  // Whether channel k's position p is flipped on this frame.
  bool decide(std::size_t k, const std::array<float, 3>& p, bool flip_frame,
              const std::optional<std::array<float, 3>>& last_chosen) const;

  Handedness side_;
  std::optional<algorithms::ReachPlanes> planes_;
  bool flip_pending_ = true;
};

// The handler: fails `Internal` without a decodable emf_calib_data; uses
// the spatial calibration when it is usable.
kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime);

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         algorithms::EmfSolver solver, Handedness side, std::string frame_name,
                         params::SdkParamStore::Ptr store, std::string sn);

}  // namespace kivo_sdk::devices::kivo_glove::handlers::emf_poses
