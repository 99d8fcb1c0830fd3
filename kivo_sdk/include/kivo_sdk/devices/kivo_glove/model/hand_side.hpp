// The glove's hand side from its `hand_side` resource (a postcard string,
// "left" or "right") and the frame names that follow from it. Every value
// that is absent, undecodable or another text falls back with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

inline constexpr std::string_view kSharedTarget = log_target::kGloveSharedTarget;
inline constexpr std::string_view kEmfPosesTarget = log_target::kGloveEmfPosesTarget;

// The `hand_side` entry of a handler's dependency values: absent, or its bytes.
using HandSideEntry = std::optional<std::span<const std::uint8_t>>;

struct TxFrame {
  std::string frame;  // "l_hand_emf_tx", "r_hand_emf_tx" or "hand_emf_tx"
  Handedness side;
};

// The transmitter frame and side; warnings go to `target` (the shared target,
// or the EMF pose handlers' own).
TxFrame emf_tx_frame(const HandSideEntry& entry, std::string_view target = kSharedTarget);

// "r_wrist" for the right hand, else "l_wrist".
std::string_view wrist_frame(Handedness side) noexcept;

// The wrist frame of the tf handler, with its own warnings.
std::string tf_wrist_frame(const HandSideEntry& entry);

struct StaticFrames {
  std::string transmitter;  // "l_hand_emf_tx", "r_hand_emf_tx" or "hand_emf_tx"
  std::string palm_imu;     // "l_palm_imu_link", "r_palm_imu_link" or "palm_imu_link"
};
// The frames of the tf_static handler: the entry is read once per frame, each
// with its own warnings.
StaticFrames tf_static_frames(const HandSideEntry& entry);

}  // namespace kivo_sdk::devices::kivo_glove::model
