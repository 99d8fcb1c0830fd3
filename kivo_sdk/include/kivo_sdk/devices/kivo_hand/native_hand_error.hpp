// NativeHandError: the error of the natively opened first-generation hand (the
// composite of the hand's USB session and its paired tactile glove). It wraps
// the driver's HandError or holds one of the composite's own failures; the
// variants are declared once, in native_hand_error.def.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kivo_client/error.hpp"
#include "kivo_core/error_def/error_value.hpp"
#include "kivo_hand/error/hand_error.hpp"

namespace kivo_sdk::devices::kivo_hand {

namespace native_hand_error {
#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand/native_hand_error.def"
#include "kivo_core/error_def/declare.inc"
#undef KIVO_ERROR_DEF
}  // namespace native_hand_error

class NativeHandError : public kivo_core::error_def::ErrorValue<native_hand_error::Variant> {
 public:
#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand/native_hand_error.def"
#define KIVO_ERROR_NS native_hand_error
#define KIVO_ERROR_CLASS NativeHandError
#include "kivo_core/error_def/aliases.inc"
#include "kivo_core/error_def/members.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

  // A driver error, wrapped; also from one of its variants
  // (`NativeHandError(HandError::Busy{})`).
  template <class V>
  requires std::is_constructible_v<::kivo_hand::HandError, V&&> NativeHandError(V&& e)
      : NativeHandError(Hand{::kivo_hand::HandError(std::forward<V>(e))}) {}

  std::string_view name() const noexcept;
  std::string to_string() const;
  std::string debug_string() const;
};

// The device-client error through which a native-hand failure leaves the
// hand's back-end, so that it fails like any device: a closed session is
// Disconnected, the rest Protocol with a short reason ("device disconnected",
// "device busy", "timeout", "unsupported: {}", "tactile not present") or the
// error's own text.
kivo_client::ClientError hand_error_to_client_error(NativeHandError e);

}  // namespace kivo_sdk::devices::kivo_hand

template <>
struct fmt::formatter<kivo_sdk::devices::kivo_hand::NativeHandError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_sdk::devices::kivo_hand::NativeHandError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
