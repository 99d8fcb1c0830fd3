// The topic recorder behind a KivoTopicRecorder: the options and the
// registered channels, and the topic lookup that registration and start
// share.
//
// A channel of a device topic is named "{serial number}/{topic}"; a global
// topic, also one registered with a device, is named by its path. Names are
// unique within a recorder. Each start takes a copy of the channels
// registered at that moment.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_recording/config/recording_config.hpp"
#include "kivo_sdk/device/kivo_device.hpp"

namespace kivo_sdk_c {

struct RecorderChannel {
  std::string name;
  std::string topic;
  std::uint16_t schema_id = 0;
  bool global = false;
  // The device's serial number, for a device channel.
  std::optional<std::string> device_sn;
};

// What the lookup found of a recordable topic.
struct RecordingTopic {
  std::uint16_t schema_id = 0;
  bool global = false;
};

// Finds `topic` for recording: with a device, among the device's public
// topics and then the global topics; without one, among the global topics.
// A failure is the status, with its text stored as the last error.
kivo::Result<RecordingTopic, std::int32_t> lookup_recording_topic(const kivo_sdk::device::KivoDevice* device,
                                                                  std::string_view topic);

class TopicRecorder {
 public:
  TopicRecorder(kivo_recording::RecordingCompression compression, std::uint64_t chunk_size)
      : compression_(compression), chunk_size_(chunk_size) {}

  kivo_recording::RecordingCompression compression() const noexcept { return compression_; }
  std::uint64_t chunk_size() const noexcept { return chunk_size_; }

  // Appends the channel unless its name is taken (the status, with
  // "duplicate channel: {name}").
  kivo::Result<kivo::Unit, std::int32_t> add(RecorderChannel channel);
  std::vector<RecorderChannel> channels() const;

 private:
  const kivo_recording::RecordingCompression compression_;
  const std::uint64_t chunk_size_;
  mutable std::mutex m_;
  std::vector<RecorderChannel> channels_;
};

}  // namespace kivo_sdk_c
