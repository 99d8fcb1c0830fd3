// Payload bytes of the emulated device: resource values given as JSON in a
// profile, default values of a schema, and the messages of stream generators.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_core/result.hpp"

namespace kivo_devsim {

using kivo_core::codec::DataFormat;

// The JSON text read as the schema's type and encoded in the data format.
// Schema 0, unknown IDs and formats the type cannot be written in fail.
kivo::Result<std::vector<std::uint8_t>, std::string> encode_json_value(std::uint16_t schema_id, DataFormat format,
                                                                       std::string_view json_text);

// The schema type's default value in the format; empty when there is none
// (schema 0, unknown ID, or a format the type cannot be written in).
std::vector<std::uint8_t> default_value(std::uint16_t schema_id, DataFormat format);

// Counter pattern: the counter as a postcard u32 varint, then bytes
// (counter + i) & 0xFF until the message is `size` bytes long (never shorter
// than the varint).
std::vector<std::uint8_t> counter_message(std::uint32_t counter, std::size_t size);

// The counter at the start of a message (postcard u32 varint), if readable.
std::optional<std::uint32_t> message_counter(std::span<const std::uint8_t> message);

// True when the bytes after the counter follow the counter pattern.
bool counter_pattern_intact(std::span<const std::uint8_t> message);

// Record pattern: a default record of the schema with header.seq = counter
// and header.timestamp_us = timestamp_us, its `data` vector (when it has one)
// grown until the encoding has at least min_size bytes, with the numbers
// (counter + i) % 100 + 1 (the same size for every counter). Falls back to the
// counter pattern for schemas without a record type.
// A replayed payload with its leading varints (a header's seq and
// timestamp_us) replaced by `counter` and `timestamp_us`; a payload that does
// not start with two varints is sent as it is.
std::vector<std::uint8_t> restamp_message(std::span<const std::uint8_t> payload, std::uint32_t counter,
                                          std::uint64_t timestamp_us);

std::vector<std::uint8_t> record_message(std::uint16_t schema_id, DataFormat format, std::uint32_t counter,
                                         std::uint64_t timestamp_us, std::size_t min_size);

// Device-log pattern: the frame described at Pattern::DeviceLog.
std::vector<std::uint8_t> device_log_message(std::uint32_t counter, std::uint64_t timestamp_ms);

}  // namespace kivo_devsim
