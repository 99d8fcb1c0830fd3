// The fusion stage's interface: its one destructor, so that its vtable is
// emitted here.
#include "kivo_sdk/devices/kivo_glove/handlers/fusion_stage.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles {

FusionStage::~FusionStage() = default;

}  // namespace kivo_sdk::devices::kivo_glove::handlers::hand_joint_angles
