// Structured log events of the recording engine: a level, a target, a fixed
// message and named fields in a fixed order. With no consumer of structured
// events installed they go to the SDK's log facility as one record at the
// same level and target, the message followed by " name=value" for each
// field (integers in decimal, errors as their display text).
//
//   log_event(Level::Error, log_target::kRecorder, "Subscription recv error",
//             field("channel_id", id), field("error", text));
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {

template <class V>
struct EventField {
  std::string_view name;
  const V& value;
};

template <class V>
EventField<V> field(std::string_view name, const V& value) {
  return EventField<V>{name, value};
}

// The record's text: the message, then " name=value" per field.
template <class... V>
std::string event_text(std::string_view message, const EventField<V>&... fields) {
  std::string text(message);
  (fmt::format_to(std::back_inserter(text), " {}={}", fields.name, fields.value), ...);
  return text;
}

// Writes the event when the log admits its level; nothing is formatted otherwise.
template <class... V>
void log_event(kivo::log::Level level, std::string_view target, std::string_view message,
               const EventField<V>&... fields) {
  if (!kivo::log::enabled(level)) return;
  kivo::log::write(level, target, "{}", event_text(message, fields...));
}

}  // namespace kivo_recording
