/*
 * Puts one bundle component, given as bytes or a plain value, through the parser, IK backend
 * constructor or value test for its kind, and turns a rejection into an invalid-data error that
 * names the device or hand. The three checks share no state and can run in any order.
 */
#include "kivo_sdk/bundle/component_checks.hpp"

#include <fmt/format.h>

#include <string>

#include "kivo_sdk/algorithms/hand_solver/ik_backend.hpp"
#include "kivo_sdk/devices/kivo_glove/tactile_sensitivity.hpp"
#include "kivo_tactile_calibrator/contact_model.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

using detail::invalid_data_error;

kivo::Result<kivo::Unit, SdkError> check_contact_model_files(std::string_view sn,
                                                             std::span<const std::uint8_t> safetensors,
                                                             std::span<const std::uint8_t> npz) {
  // Only the outcome counts: the parsed model is dropped when the if statement ends, and the
  // caller keeps working from its own bytes.
  if (auto parsed = kivo_tactile_calibrator::parse_contact_model(safetensors, npz); !parsed)
    return kivo::err(
        invalid_data_error(fmt::format("invalid tactile model for {}: {}", sn, parsed.error().to_string())));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_hand_model_urdf(home::HandSide side, std::span<const std::uint8_t> urdf) {
  const std::string_view text(reinterpret_cast<const char*>(urdf.data()), urdf.size());
  // The backend is built just to prove that the URDF loads. The text is a view into the caller's
  // bytes, so no copy is made.
  if (auto ik = algorithms::hand_solver::make_ik_backend(text); !ik)
    return kivo::err(invalid_data_error(fmt::format("invalid {}: {}", hand_model_key(side), ik.error())));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_tactile_sensitivity(std::string_view sn, double value) {
  if (!devices::kivo_glove::is_settable_tactile_sensitivity(value))
    return kivo::err(invalid_data_error(fmt::format("invalid tactile sensitivity for {}: {}", sn, value)));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
