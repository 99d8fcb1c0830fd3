/*
 * Gives the C caller a status for a hand error, choosing between the SDK's own report and the
 * hand's text.
 */
#include "hand2/status.hpp"

#include "frame/call_frame.hpp"

namespace kivo_sdk_c::hand2 {

using kivo_sdk::devices::kivo_hand_2::Hand2Error;

std::int32_t report_hand2_error(const Hand2Error& e) noexcept {
  if (const auto* sdk = e.get_if<Hand2Error::Sdk>()) return report_sdk_error(sdk->error);
  // Building the text can throw, for instance on allocation; the function is noexcept, so the
  // status then goes out with an empty message.
  try {
    return fail(status_code(kivo_sdk::devices::kivo_hand_2::status_from_hand2_error(e)), e.to_string());
  } catch (...) {
    return fail(status_code(kivo_sdk::devices::kivo_hand_2::status_from_hand2_error(e)), "");
  }
}

}  // namespace kivo_sdk_c::hand2
