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

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/error_def/error_value.hpp"
#include "kivo_hand/error/hand_error.hpp"

namespace kivo_sdk::devices::kivo_hand {

#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand/native_hand_error.def"
#define KIVO_ERROR_NS native_hand_error
#define KIVO_ERROR_CLASS NativeHandError
#include "kivo_core/error_def/variants.inc"

class NativeHandError : public kivo_core::error_def::ErrorValue<native_hand_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // A driver error, wrapped; also from one of its variants
  // (`NativeHandError(HandError::Busy{})`).
  template <class V>
  requires std::is_constructible_v<::kivo_hand::HandError, V&&> NativeHandError(V&& e)
      : NativeHandError(Hand{::kivo_hand::HandError(std::forward<V>(e))}) {}
};

// The device-client error through which a native-hand failure leaves the
// hand's back-end, so that it fails like any device: a closed session is
// Disconnected, the rest Protocol with a short reason ("device disconnected",
// "device busy", "timeout", "unsupported: {}", "tactile not present") or the
// error's own text.
kivo_client::ClientError hand_error_to_client_error(NativeHandError e);

}  // namespace kivo_sdk::devices::kivo_hand
