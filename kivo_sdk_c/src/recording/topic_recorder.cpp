/*
 * Decides whether a topic can be recorded and keeps a recorder's list of channels. The lookup asks
 * the device first, if there is one, and then the global topics; whatever it finds must also pass
 * the check for subscription and a recordable schema. The list is guarded by a mutex and handed
 * out as a copy.
 */
#include "recording/topic_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "frame/call_frame.hpp"
#include "kivo_recording/schema_dispatch/recordable.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk_c {

namespace {

constexpr std::int32_t kErrUnsupported = status_code(SdkStatus::ErrUnsupported);

kivo::Result<RecordingTopic, std::int32_t> recordable(const kivo_sdk::TopicSummary& t) {
  if (!t.subscribable || !kivo_recording::schema_dispatch::is_recordable_schema_id(t.schema_id)) {
    return kivo::err(fail(kErrUnsupported, "topic does not support subscriptions"));
  }
  return RecordingTopic{t.schema_id, t.global};
}

}  // namespace

kivo::Result<RecordingTopic, std::int32_t> lookup_recording_topic(const kivo_sdk::device::KivoDevice* device,
                                                                  std::string_view topic) {
  using kivo_sdk::device::TopicClass;
  if (device != nullptr) {
    switch (device->classify_topic(topic)) {
      case TopicClass::RealTopic:
      case TopicClass::VirtualTopic: {
        const auto topics = device->list_topics();
        const auto it = std::find_if(topics.begin(), topics.end(), [&](const auto& t) { return t.path == topic; });
        // A topic the device classifies as its own but does not list ends the lookup here; the
        // global topics are not tried.
        if (it == topics.end()) return kivo::err(fail(kErrUnsupported, "resource does not expose a SUB topic"));
        return recordable(*it);
      }
      // Internal topics are reported as not found, also without trying the global topics.
      case TopicClass::InternalTopic: return kivo::err(fail(kErrNotFound, "recording topic not found"));
      // Only a topic unknown to the device goes on to the global lookup.
      case TopicClass::UnknownTopic: break;
    }
  }
  const auto global = kivo_sdk::manager::sdk_manager_global()->find_global_topic(topic);
  if (!global) {
    if (device == nullptr) return kivo::err(fail(kErrInvalidArg, "NULL device is only valid for global topics"));
    return kivo::err(fail(kErrNotFound, fmt::format("recording topic '{}' not found", topic)));
  }
  return recordable(*global);
}

kivo::Result<kivo::Unit, std::int32_t> TopicRecorder::add(RecorderChannel channel) {
  // One lock covers both the name check and the append, so two threads cannot both add the same
  // name.
  std::lock_guard l(m_);
  const bool taken =
      std::any_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.name == channel.name; });
  if (taken) return kivo::err(fail(kErrInvalidArg, fmt::format("duplicate channel: {}", channel.name)));
  channels_.push_back(std::move(channel));
  return kivo::Unit{};
}

std::vector<RecorderChannel> TopicRecorder::channels() const {
  std::lock_guard l(m_);
  return channels_;
}

}  // namespace kivo_sdk_c
