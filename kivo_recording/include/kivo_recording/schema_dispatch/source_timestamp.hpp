// The source timestamp of a recorded message: the `timestamp_us` of its
// FrameHeader `header`, in MCAP nanoseconds. Absent without a header, for a
// stamp of 0, for a stamp that is not a plain unsigned integer literal, and
// (with a warning) for one above kMaxSourceTimestampUs, whose nanoseconds do
// not fit in 64 bits. Log target "kivo_recording::schema_dispatch"; the
// schema ID only names the type in the log events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kivo_core/schema_id.hpp"

namespace kivo_recording::schema_dispatch {

// The largest header time, in µs, whose nanoseconds fit in 64 bits.
inline constexpr std::uint64_t kMaxSourceTimestampUs = 18446744073709551ull;

// From a decoded header time (none: the type has no header). What the
// receive steps use.
std::optional<std::uint64_t> source_time_from_header(kivo_core::SchemaId schema_id,
                                                     std::optional<std::uint64_t> timestamp_us);

// From the message's JSON text: the whole text must be one JSON document
// (whitespace may follow it); a text that is not logs an error event and
// gives none.
std::optional<std::uint64_t> source_timestamp_ns(kivo_core::SchemaId schema_id, std::span<const std::uint8_t> json);

}  // namespace kivo_recording::schema_dispatch
