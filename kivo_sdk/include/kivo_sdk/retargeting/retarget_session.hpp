// A retargeting session: one retargeting optimiser of a built-in hand model
// and side, stepped frame by frame under its own mutex, with retargeting
// errors turned into SDK errors. Pure computation: no device, file or network.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kivo_core/result.hpp"
#include "kivo_retargeting/error.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::retargeting {

// InvalidConfig, AlgorithmError or Internal with "retargeting: {error}";
// an Io error of a file that does not exist becomes PathNotFound with the
// bare path.
SdkError retarget_error_to_sdk(kivo_retargeting::RetargetError error);

class RetargetSession {
 public:
  // `hand_model` 0 the first-generation hand, 1 the second; `side` 0 left,
  // 1 right (callers refuse other values).
  static kivo::Result<std::shared_ptr<RetargetSession>, SdkError> create(std::uint32_t hand_model, std::uint32_t side);
  explicit RetargetSession(kivo_retargeting::TopoOptimizer optimizer);

  // 63 keypoint values (21 points, x, y, z) in, 20 joint positions out.
  // Threads: serialised with every other step and reset of this session.
  kivo::Result<std::array<float, 20>, SdkError> step(const std::array<float, 63>& keypoints);
  // The next step is a first frame.
  void reset();

 private:
  std::mutex lock_;
  kivo_retargeting::TopoOptimizer optimizer_;
};

}  // namespace kivo_sdk::retargeting
