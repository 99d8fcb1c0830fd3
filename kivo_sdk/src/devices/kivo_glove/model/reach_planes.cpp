/*
 * Derives the reachability planes of a hand from its resolved URDF. Any failure ends in one
 * warning and nullopt, so the caller carries on without planes.
 */
#include "kivo_sdk/devices/kivo_glove/model/reach_planes.hpp"

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

std::optional<algorithms::ReachPlanes> load_reach_planes(params::SdkParamStore& store, Handedness side) {
  auto model = resolve_hand_model_offline(store, side, std::nullopt);
  // A failed resolve is rewrapped as a planes error, so the single check below covers both steps
  // and a failed model's value is not touched.
  auto planes = model.ok() ? algorithms::reachability_planes_from_urdf(*model.value().text, side)
                           : kivo::Result<algorithms::ReachPlanes, std::string>(kivo::err(model.error().to_string()));
  if (!planes.ok()) {
    KIVO_WARN(model::kEmfPosesTarget,
              "The selected hand URDF cannot be used for EMF pose correction: {}. Verify the selected URDF or "
              "recalibrate; standard position handling remains active.",
              planes.error());
    return std::nullopt;
  }
  return planes.value();
}

}  // namespace kivo_sdk::devices::kivo_glove::model
