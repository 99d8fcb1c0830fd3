// The schema IDs a channel can be recorded with: those of the 119 payload
// types (every assigned ID except 0x158 SubRecord, 0x159 FaultEdge and
// 0x9001 ExampleOutput), the closed set every typed recording operation
// exists for.
#pragma once

#include <cstdint>

#include "kivo_core/schema_id.hpp"

namespace kivo_recording::schema_dispatch {

// The payload-type table of the schema catalogue, asked without calling
// anything: no allocation, no lock.
constexpr bool is_recordable_schema_id(std::uint16_t schema_id) noexcept {
  return kivo_core::with_payload_type(schema_id, [](auto) {});
}

}  // namespace kivo_recording::schema_dispatch
