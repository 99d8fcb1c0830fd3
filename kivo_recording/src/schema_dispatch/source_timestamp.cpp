/*
 * Finds the time a message was made at its source and converts it from microseconds to
 * nanoseconds. The time comes either straight from a decoded header or from header.timestamp_us in
 * the JSON text, and both ways meet in the same range check. An empty result means there is no
 * usable source time.
 */
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"

namespace kivo_recording::schema_dispatch {

std::optional<std::uint64_t> source_time_from_header(kivo_core::SchemaId schema_id,
                                                     std::optional<std::uint64_t> timestamp_us) {
  // Zero is treated as not set, and like a missing value it is not logged.
  if (!timestamp_us || *timestamp_us == 0) return std::nullopt;
  // The limit has to be tested before multiplying, because unsigned overflow wraps silently:
  // 18446744073709552 us times 1000 would come out as 384 ns.
  if (*timestamp_us > kMaxSourceTimestampUs) {
    const unsigned id = schema_id;
    log_event(kivo::log::Level::Warn, log_target::kSchemaDispatch,
              "Source timestamp overflows MCAP nanoseconds; using receive time", field("schema_id", id),
              field("timestamp_us", *timestamp_us));
    return std::nullopt;
  }
  // For example, 1700000 us becomes 1700000000 ns.
  return *timestamp_us * 1000u;
}

std::optional<std::uint64_t> source_timestamp_ns(kivo_core::SchemaId schema_id, std::span<const std::uint8_t> json) {
  nlohmann::json doc;
  try {
    // The reader keeps an integer written without sign, fraction or exponent
    // as an unsigned number, and refuses text after the document.
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    const unsigned id = schema_id;
    const std::string error = e.what();
    log_event(kivo::log::Level::Error, log_target::kSchemaDispatch,
              "Serialized topic payload could not be inspected for source timestamp", field("schema_id", id),
              field("error", error));
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const auto header = doc.find("header");
  if (header == doc.end() || !header->is_object()) return std::nullopt;
  const auto stamp = header->find("timestamp_us");
  // Negative numbers, fractions and numbers in quotes fail this test and count as having no
  // timestamp.
  if (stamp == header->end() || !stamp->is_number_unsigned()) return std::nullopt;
  return source_time_from_header(schema_id, stamp->get<std::uint64_t>());
}

}  // namespace kivo_recording::schema_dispatch
