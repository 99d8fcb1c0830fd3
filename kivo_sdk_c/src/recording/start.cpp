/*
 * Turns the channels registered with a topic recorder into a running recording. Each channel is
 * matched to a connected device where it needs one, looked up again and added to the engine's
 * configuration, while the devices in use are gathered by serial number. Only when all channels
 * have passed does the engine start, in a task the calling thread waits for. The first failure
 * ends the whole attempt.
 */
#include "recording/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "kivo_recording/recorder/recorder.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "recording/recording_errors.hpp"

namespace kivo_sdk_c {

namespace {

using kivo_recording::RecordingError;
using StartResult = kivo::Result<kivo_recording::RecordingHandle, RecordingError>;

constexpr std::int32_t kErrDisconnected = status_code(SdkStatus::ErrDisconnected);

// The recording's tasks go to the runtime this runs on.
kivo::rt::Task<StartResult> recorder_start(std::string output, kivo_recording::RecordingConfig config,
                                           kivo_recording::DeviceMap devices) {
  // The coroutine takes its parameters by value, so its frame owns them however late the runtime
  // runs it.
  co_return kivo_recording::Recorder::start(std::move(output), config, devices);
}

}  // namespace

kivo::Result<std::shared_ptr<ActiveRecording>, std::int32_t> start_recording(const TopicRecorder& recorder,
                                                                             const std::string& output_path) {
  // Works on a copy, so channels added from now on do not affect this start.
  const auto channels = recorder.channels();
  if (channels.empty()) return kivo::err(fail(kErrInvalidArg, "no channels registered"));

  const auto connected = kivo_sdk::manager::sdk_manager_global()->connected_devices();
  kivo_recording::RecordingConfig config(recorder.chunk_size(), recorder.compression());
  kivo_recording::DeviceMap devices;
  for (const RecorderChannel& c : channels) {
    kivo_sdk::device::KivoDevice::Ptr device;
    if (c.device_sn) {
      const auto it = std::find_if(connected.begin(), connected.end(), [&](const auto& d) {
        // A listed device may have dropped its connection since, so it is asked again.
        return d && d->serial_number() == *c.device_sn && d->is_connected();
      });
      if (it == connected.end()) {
        return kivo::err(fail(kErrDisconnected, fmt::format("device '{}' is disconnected", *c.device_sn)));
      }
      device = *it;
    }
    // The device is null for a channel without a serial, which limits the lookup to global topics,
    // just as at registration.
    auto found = lookup_recording_topic(device.get(), c.topic);
    if (!found) return kivo::err(found.error());
    // A channel registered with schema id 7 whose topic now reports 8 is refused, so that data is
    // not recorded under the old schema id.
    if (found->schema_id != c.schema_id || found->global != c.global) {
      return kivo::err(fail(kErrInvalidArg, "recording topic metadata changed; register it again"));
    }
    kivo_recording::ChannelConfig channel;
    channel.name = c.name;
    channel.topic = c.topic;
    channel.schema_id = c.schema_id;
    channel.scope = c.global ? kivo_recording::ChannelScope::Global : kivo_recording::ChannelScope::Device;
    if (!c.global) channel.device_sn = c.device_sn;
    if (auto added = config.add_channel(std::move(channel)); !added) {
      return kivo::err(report_recording_error(added.error()));
    }
    // Two channels of one device share a single entry, as emplace leaves an existing key alone.
    if (device) devices.emplace(*c.device_sn, std::move(device));
  }

  auto started = block_on_sdk_in_place(kivo_sdk::runtimes::sdk_runtime(),
                                       recorder_start(output_path, std::move(config), std::move(devices)));
  // Two layers can fail: the wait for the task, reported here, and the engine's own start,
  // reported on the next line.
  if (!started) return kivo::err(report_block_error("kivo_topic_recorder_start", started.error()));
  if (!started.value().ok()) return kivo::err(report_recording_error(started.value().error()));
  return std::make_shared<ActiveRecording>(std::move(started).value().value());
}

}  // namespace kivo_sdk_c
