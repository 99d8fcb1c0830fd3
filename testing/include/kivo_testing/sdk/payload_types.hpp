// The payload types of the typed families, walked in the order of the one
// type list the library instantiates them from.
#pragma once

#include <type_traits>

#include "kivo_core/schema_id.hpp"

namespace kivo_sdk::testing {

// Calls f(std::type_identity<T>{}) once for each of the 119 payload types.
template <class F>
void for_each_payload_type(F&& f) {
  namespace schemas = ::kivo_core::schemas;
#define KIVO_PAYLOAD_TYPE(T) f(std::type_identity<T>{});
#include "kivo_client/stream/payload_types.inc"
#undef KIVO_PAYLOAD_TYPE
}

}  // namespace kivo_sdk::testing
