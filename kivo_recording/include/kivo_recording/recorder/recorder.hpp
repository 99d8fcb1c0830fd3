// Recorder::start: a configuration, an output path and the devices its
// channels name become a running recording. The file is laid out first:
// per channel, in configuration order, a schema (the registry's JSON Schema
// of its ID, or {"type":"object"}) and a channel, each numbered from 1; the
// channel's typed receiver is started beside it. Then the "recording_info"
// metadata (channel_count, compression, devices: the map's keys joined with
// "," in its iteration order, start_time: Unix seconds). Only when every
// channel and the metadata succeeded are the channel recorder tasks and the
// encoder task spawned; a failure before drops what was made, in reverse,
// which releases the subscriptions and finishes the file with what it holds.
//
// Runs without waiting on anything. The tasks go to the calling thread's
// runtime (the C interface calls it on the hub's runtime); outside any
// runtime, to the hub's runtime. Log target "kivo_recording::recorder".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "kivo_core/result.hpp"
#include "kivo_recording/config/recording_config.hpp"
#include "kivo_recording/encoder/encoder_clock.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "kivo_recording/error/recording_error.hpp"
#include "kivo_recording/handle/recording_handle.hpp"
#include "kivo_recording/schema_dispatch/typed_receiver.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_recording {

// Serial number to connected device, for the Device channels.
using DeviceMap = std::unordered_map<std::string, kivo_sdk::device::KivoDevice::Ptr>;

// What the tests put in place of the real parts; empty members keep them.
struct RecorderSeams {
  // Makes the encoder in place of McapEncoder::create (a faulty sink).
  std::function<kivo::Result<McapEncoder, RecordingError>(const std::filesystem::path&, RecordingCompression,
                                                          std::uint64_t)>
      create_encoder;
  // Replaces the outcome of the receiver start of the channel at `index`.
  std::function<kivo::Result<schema_dispatch::TypedReceiverPtr, RecordingError>(
      std::size_t index, kivo::Result<schema_dispatch::TypedReceiverPtr, RecordingError> started)>
      wrap_receiver;
  // Global channels subscribe on this hub instead of the process's.
  std::shared_ptr<kivo_sdk::hub::SubscriptionHub> global_hub;
  std::shared_ptr<const EncoderClock> clock;
};

class Recorder {
 public:
  static kivo::Result<RecordingHandle, RecordingError> start(std::filesystem::path output,
                                                             const RecordingConfig& config, const DeviceMap& devices);
  static kivo::Result<RecordingHandle, RecordingError> start_with(std::filesystem::path output,
                                                                  const RecordingConfig& config,
                                                                  const DeviceMap& devices, const RecorderSeams& seams);
};

}  // namespace kivo_recording
