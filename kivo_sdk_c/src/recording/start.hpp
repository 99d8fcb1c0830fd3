// Starting a recording of a topic recorder's channels: every channel is
// checked again against the connected devices and the topic tables, then
// the recording engine starts on the hub's runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kivo_core/result.hpp"
#include "recording/active_recording.hpp"
#include "recording/topic_recorder.hpp"

namespace kivo_sdk_c {

// The status with its last error on failure: "no channels registered", "device
// '{}' is disconnected", a topic's lookup failure, "recording topic metadata
// changed; register it again", or the engine's error.
kivo::Result<std::shared_ptr<ActiveRecording>, std::int32_t> start_recording(const TopicRecorder& recorder,
                                                                             const std::string& output_path);

}  // namespace kivo_sdk_c
