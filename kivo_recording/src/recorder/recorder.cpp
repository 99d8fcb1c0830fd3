/*
 * Starts a recording: it checks the configuration, creates the encoder, registers and subscribes
 * the channels, writes the metadata, and only then spawns the tasks. Frames flow from one recorder
 * task per channel through a shared bounded queue into a single encoder task. The pause flag,
 * pause generation and stop token are shared between those tasks, and the returned handle owns the
 * task handles. Because the fallible steps come before the first spawn, an early error return
 * leaves no running task behind.
 */
#include "kivo_recording/recorder/recorder.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_recording/event/log_event.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_recording/schema_dispatch/dispatch.hpp"
#include "kivo_recording/schema_registry/schema_registry.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

namespace kivo_recording {
namespace {

using kivo::log::Level;

// Stands in for a schema id the registry does not know, so that the channel can still be
// registered; it accepts any JSON object.
constexpr std::string_view kObjectSchema = R"({"type":"object"})";

// Holds what a recorder task will need until all channels have been set up and tasks may be
// spawned.
struct PendingChannel {
  schema_dispatch::TypedReceiverPtr receiver;
  std::uint16_t channel_id = 0;
  kivo::rt::mpsc::Sender<RecordedFrame> frames;
};

// Whole seconds since the epoch as decimal text; a clock at or before the epoch gives "0".
std::string start_time_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? std::to_string(s) : std::string("0");
}

// Joins the map's keys with commas, so serials A1 and B2 become "A1,B2" and an empty map gives an
// empty string. The order is that of the map.
std::string devices_text(const DeviceMap& devices) {
  std::string out;
  for (const auto& [sn, device] : devices) {
    if (!out.empty()) out.push_back(',');
    out += sn;
  }
  return out;
}

// Chooses the source of a channel's messages. Global channels need no device; other channels must
// name one that is in the map, and a null device pointer there counts as not found.
kivo::Result<schema_dispatch::TypedReceiverPtr, RecordingError> start_receiver(const ChannelConfig& channel,
                                                                               const RecordingConfig& config,
                                                                               const DeviceMap& devices,
                                                                               const RecorderSeams& seams) {
  // The topic defaults to the channel name. The view points into channel, which has to stay alive
  // during the subscription call.
  const std::string_view topic = channel.topic ? std::string_view(*channel.topic) : std::string_view(channel.name);
  if (channel.scope == ChannelScope::Global) {
    if (seams.global_hub)
      return schema_dispatch::start_global_subscription_on(seams.global_hub, channel.schema_id, topic);
    return schema_dispatch::start_global_subscription(channel.schema_id, topic);
  }
  if (!channel.device_sn) {
    log_event(Level::Error, log_target::kRecorder, "Device-scope channel missing device_sn",
              field("channel", channel.name));
    return kivo::err(
        RecordingError::InvalidConfig{fmt::format("channel '{}' has Device scope but no device_sn", channel.name)});
  }
  const auto found = devices.find(*channel.device_sn);
  if (found == devices.end() || !found->second) {
    log_event(Level::Error, log_target::kRecorder, "Device not found for channel subscription",
              field("channel", channel.name), field("device_sn", *channel.device_sn));
    return kivo::err(RecordingError::InvalidConfig{fmt::format("device '{}' not found", *channel.device_sn)});
  }
  // A channel listed as published is observed on the publishing side instead of being subscribed
  // to. The lookup uses the channel name, not the topic, which may differ.
  if (config.published_channels.contains(channel.name)) {
    return schema_dispatch::start_published_observation(*found->second, channel.schema_id, topic);
  }
  return schema_dispatch::start_device_subscription(*found->second, channel.schema_id, topic);
}

}  // namespace

kivo::Result<RecordingHandle, RecordingError> Recorder::start(std::filesystem::path output,
                                                              const RecordingConfig& config, const DeviceMap& devices) {
  return start_with(std::move(output), config, devices, RecorderSeams{});
}

kivo::Result<RecordingHandle, RecordingError> Recorder::start_with(std::filesystem::path output,
                                                                   const RecordingConfig& config,
                                                                   const DeviceMap& devices,
                                                                   const RecorderSeams& seams) {
  // Both checks run before the encoder is created, so a rejected configuration does not touch the
  // output path.
  if (config.channels.empty()) return kivo::err(RecordingError::InvalidConfig{"no channels configured"});
  if (config.chunk_size > kMaxChunkSize) {
    return kivo::err(RecordingError::InvalidConfig{
        fmt::format("chunk size {} exceeds the limit of {} bytes (64 MiB)", config.chunk_size, kMaxChunkSize)});
  }

  // Declared in the reverse of the order a failure drops them in.
  auto created = seams.create_encoder ? seams.create_encoder(output, config.compression, config.chunk_size)
                                      : McapEncoder::create(output, config.compression, config.chunk_size);
  if (!created.ok()) return kivo::err(std::move(created).error());
  McapEncoder encoder = std::move(created).value();
  // One queue serves all channels. Its fixed capacity bounds the memory for waiting frames, and
  // recorders drop frames when it is full.
  auto [frame_tx, frame_rx] = kivo::rt::mpsc::channel<RecordedFrame>(kFrameQueueCapacity);
  std::vector<PendingChannel> pending;
  std::unordered_map<std::uint16_t, std::uint32_t> expected_rates;
  std::vector<std::uint16_t> channel_ids;
  kivo::rt::CancellationToken stop_token;
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto pause_generation = std::make_shared<std::atomic<std::uint64_t>>(0);

  for (std::size_t i = 0; i < config.channels.size(); ++i) {
    const ChannelConfig& channel = config.channels[i];
    const std::string_view schema = SchemaRegistry::get(channel.schema_id).value_or(kObjectSchema);
    // Registration yields the id that frames carry, so it comes before the subscription. An error
    // at any channel returns at once, and the locals release the subscriptions made so far.
    auto id = encoder.register_channel(channel.name, "jsonschema", schema);
    if (!id.ok()) return kivo::err(std::move(id).error());
    expected_rates.insert_or_assign(*id, channel.expected_rate_hz);
    channel_ids.push_back(*id);
    auto receiver = start_receiver(channel, config, devices, seams);
    // The wrapper receives the whole result, including a failed one, so it can replace either;
    // that is why the error check comes after it.
    if (seams.wrap_receiver) receiver = seams.wrap_receiver(i, std::move(receiver));
    if (!receiver.ok()) return kivo::err(std::move(receiver).error());
    // Each channel gets a copy of the sender. frame_tx itself goes away on return, which leaves
    // the recorder tasks as the holders of the sending side.
    pending.push_back(PendingChannel{std::move(receiver).value(), *id, frame_tx});
  }

  const std::map<std::string, std::string> info{{"start_time", start_time_text()},
                                                {"channel_count", std::to_string(config.channels.size())},
                                                {"compression", std::string(to_string(config.compression))},
                                                {"devices", devices_text(devices)}};
  // Written while this function still owns the encoder, so no task can be using it at the same
  // time.
  if (auto written = encoder.write_metadata("recording_info", info); !written.ok()) {
    return kivo::err(std::move(written).error());
  }

  // Prefers the runtime the caller is already on and falls back to the SDK's own one when called
  // from a plain thread.
  const auto current = kivo::rt::Handle::try_current();
  const kivo::rt::Handle runtime = current ? *current : kivo_sdk::runtimes::sdk_runtime();

  std::vector<ChannelTaskHandle> channel_tasks;
  channel_tasks.reserve(pending.size());
  // Recorders may start before the encoder task does; until it runs, their frames wait in the
  // queue, and any beyond its capacity are dropped.
  for (PendingChannel& p : pending) {
    // The current generation is the recorder's baseline, so its first round does not drain
    // messages that arrived since subscribing. The child token passes on a cancel of stop_token.
    ChannelRecorderInputs inputs{std::move(p.receiver),    std::move(p.frames),      paused,      pause_generation,
                                 pause_generation->load(), stop_token.child_token(), p.channel_id};
    channel_tasks.push_back(runtime.spawn(ChannelRecorder::run(std::move(inputs))));
  }
  pending.clear();

  auto [control_tx, control_rx] = kivo::rt::mpsc::channel<RecordingControl>(kControlQueueCapacity);
  auto [status_tx, status_rx] = kivo::rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [metrics_tx, metrics_rx] = kivo::rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
  auto [monitor, first_alert_rx] = AlertMonitor::with_default_rules();
  // The sender has to be fetched before monitor is moved into the links below.
  auto alert_sender = monitor.alert_sender();

  std::unordered_map<std::uint16_t, std::string> channel_names;
  // channel_ids was filled in configuration order, so index i names the same channel in both
  // lists.
  for (std::size_t i = 0; i < channel_ids.size(); ++i) channel_names.emplace(channel_ids[i], config.channels[i].name);

  // paused and pause_generation are the same shared objects the recorders hold, which is how a
  // change made on the encoder's side reaches them.
  EncoderLinks links{std::move(frame_rx),
                     std::move(control_rx),
                     std::move(status_tx),
                     std::move(metrics_tx),
                     paused,
                     pause_generation,
                     std::move(monitor),
                     std::move(expected_rates),
                     channel_ids,
                     std::move(channel_names)};
  if (seams.clock) links.clock = seams.clock;
  // The clock and exit ticket must be set before attach, which takes the links over; attach in
  // turn must precede the run call that consumes the encoder.
  links.exit_ticket = finish_at_exit(stop_token, links.exit_token);
  encoder.attach(std::move(links));
  auto encoder_task = runtime.spawn(McapEncoder::run(std::move(encoder)));

  log_event(Level::Info, log_target::kRecorder, "Recording started", field("path", output.string()),
            field("channels", config.channels.size()));

  RecordingHandle handle(runtime, std::move(control_tx), std::move(status_rx), std::move(metrics_rx),
                         std::move(alert_sender), stop_token, std::move(channel_tasks), std::move(encoder_task));
  // The local is moved into the result and loses its tasks, so its destructor does not shut the
  // new recording down.
  return handle;
}

}  // namespace kivo_recording
