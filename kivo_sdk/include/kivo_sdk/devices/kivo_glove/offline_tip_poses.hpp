// The fingertip-pose step of the offline glove pipeline (a glove pipeline
// that runs on recorded frames, without a device). The pipeline solves each
// distinct input once; fingertip poses, skeleton and joint angles of one
// frame are all derived from that one solution.
//
// OfflineTipPoses<Input> holds the pipeline state the step needs behind one
// lock: the key and hand solution of the last solved input, the fingertip
// poses derived from it and their sequence counter, and the hand side. The
// pipeline gives it the two functions it owns: the input's key (its
// serialised form) and the hand solver.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove {

// What the hand solver gives for one input: its time and the solved
// fingertips in the solver's order.
struct OfflineHandSolution {
  std::uint64_t timestamp_us = 0;
  std::vector<kivo_core::schemas::FingertipPose> fingertips;
  bool operator==(const OfflineHandSolution&) const = default;
};

// Header seq as given, the solution's time, the wrist frame of `side`
// ("r_wrist", "l_wrist"), one pose per fingertip.
kivo_core::schemas::FingertipPoses fingertip_poses_from_solution(const OfflineHandSolution& solution, std::uint32_t seq,
                                                                 Handedness side);

template <class Input>
class OfflineTipPoses {
 public:
  using Key = std::vector<std::uint8_t>;
  using KeyFn = std::function<kivo::Result<Key, SdkError>(const Input&)>;
  using SolveFn = std::function<kivo::Result<OfflineHandSolution, SdkError>(const Input&)>;

  OfflineTipPoses(Handedness side, KeyFn key_of, SolveFn solve)
      : side_(side), key_of_(std::move(key_of)), solve_(std::move(solve)) {}

  // The fingertip poses of `input`: solved unless it is the last solved
  // input, derived once per solution (each derivation takes the next seq,
  // the first being 1). Concurrent calls are serialised, so a frame is never
  // solved twice at once.
  kivo::Result<kivo_core::schemas::FingertipPoses, SdkError> compute_tip_poses(const Input& input) {
    auto key = KIVO_TRY(key_of_(input));
    std::lock_guard lk(m_);
    KIVO_TRY(ensure_solved(input, std::move(key)));
    if (!tips_) {
      ++seq_;
      tips_ = fingertip_poses_from_solution(*solution_, seq_, side_);
    }
    return *tips_;
  }

 private:
  // Under m_.
  kivo::Result<kivo::Unit, SdkError> ensure_solved(const Input& input, Key key) {
    if (solution_ && key_ == key) return kivo::Unit{};
    auto solved = KIVO_TRY(solve_(input));
    key_ = std::move(key);
    solution_ = std::move(solved);
    tips_.reset();
    return kivo::Unit{};
  }

  const Handedness side_;
  const KeyFn key_of_;
  const SolveFn solve_;
  std::mutex m_;
  Key key_;
  std::optional<OfflineHandSolution> solution_;
  std::optional<kivo_core::schemas::FingertipPoses> tips_;
  std::uint32_t seq_ = 0;
};

}  // namespace kivo_sdk::devices::kivo_glove
