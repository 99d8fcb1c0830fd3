// Recorder::start: what it refuses before making anything, the file's layout
// (schemas and channels numbered in configuration order, the recording_info
// record), a start that fails on a later channel, the devices entry, two
// recordings of one global topic, and one output path used twice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder_rig.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/recorder/channel_recorder.hpp"
#include "kivo_recording/schema_registry/schema_registry.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace fs = std::filesystem;
using kivo::log::Level;
using kivo::log::ScopedCapture;
using nlohmann::json;

// Whole seconds since the Unix epoch, the unit in which start_time is compared below. The fraction
// is cut off, so readings within one second are equal and the comparisons with them must allow
// equality.
std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// nlohmann::json keeps object keys sorted by default, so the result is alphabetical whatever the
// order in the file. Expected lists must be written in that order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Members are destroyed in reverse order, so the runtime goes before the directory its recordings
// write to.
class RecorderStart : public ::testing::Test {
 protected:
  kivo_testing::TempDir dir_{"kivo_recorder_start_"};
  kivo::rt::Runtime rt_ = recording_runtime();
};

TEST_F(RecorderStart, AChunkSizeAboveTheBoundStartsNothing) {
  GlobalTfHub tf;
  tf.add_device("G1");
  const fs::path path = dir_.path() / "big.mcap";
  // One byte over the limit (67108865), 1 GiB, and the largest 64-bit value, which would wrap
  // around to a small number if anything were added to it before the comparison.
  for (const std::uint64_t size : {kMaxChunkSize + 1, std::uint64_t{1} << 30, ~std::uint64_t{0}}) {
    RecordingConfig config = config_of({global_channel("tf")});
    // config_of builds with the default size, so the value is put straight into the field. The
    // refusal tested is therefore the one made at start.
    config.chunk_size = size;
    auto started = start_on(rt_, path, config, {}, tf.seams());
    ASSERT_FALSE(started.ok()) << size;
    EXPECT_EQ(started.error().to_string(),
              fmt::format("invalid config: chunk size {} exceeds the limit of 67108864 bytes (64 MiB)", size));
    EXPECT_EQ(kivo_recording::status_from_recording_error(started.error()), kivo_sdk::SdkStatus::ErrInvalidArg);
    EXPECT_FALSE(fs::exists(path));
  }
  // The limit is inclusive: exactly 67108864 bytes must still start and stop normally.
  RecordingConfig at_bound = config_of({global_channel("tf")});
  at_bound.chunk_size = kMaxChunkSize;
  auto started = start_on(rt_, path, at_bound, {}, tf.seams());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  EXPECT_TRUE(stop_on(rt_, std::move(started).value()).ok());
}

TEST_F(RecorderStart, NoChannelsAndAMissingDirectoryStartNothing) {
  const fs::path path = dir_.path() / "empty.mcap";
  auto empty = start_on(rt_, path, RecordingConfig(kDefaultChunkSize, RecordingCompression::Lz4), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "invalid config: no channels configured");
  EXPECT_FALSE(fs::exists(path));

  GlobalTfHub tf;
  tf.add_device("G1");
  // G1 offers tf, so the channel itself could start; only the output directory is wrong. With no
  // subscription left on the hub, a failure to create the file costs the hub nothing.
  auto missing =
      start_on(rt_, dir_.path() / "no" / "such" / "dir.mcap", config_of({global_channel("tf")}), {}, tf.seams());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().name(), "Io");
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_FALSE(tf.hub()->global_subscription("tf")) << "no subscription was made";
}

// Every channel gets a schema of its own, even when channels share a schema
// ID; an ID without registry text gets the plain object schema.
TEST_F(RecorderStart, SchemasAndChannelsNumberedInConfigurationOrder) {
  auto hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  StreamDevice dev("SN1", hub);
  const fs::path path = dir_.path() / "layout.mcap";
  auto config =
      config_of({device_channel("SN1/a", "SN1", "any", 0x105), device_channel("SN1/b", "SN1", "any", 0x105),
                 device_channel("SN1/c", "SN1", "any", 0x105), device_channel("SN1/untyped", "SN1", "any", 0x107)});
  // replace_at counts channels from 0, so 3 is SN1/untyped. Its start result is swapped for a
  // receiver that never yields a message, which lets the start succeed and the channel's schema
  // reach the file.
  RecorderSeams seams;
  seams.wrap_receiver = replace_at<QuietReceiver>({3});  // 0x107 has no receiver of its own
  // Taken on both sides of the start, so that start_time can be checked against a range instead of
  // an exact value.
  const std::uint64_t before = unix_seconds();
  auto started = start_on(rt_, path, config, {{"SN1", dev.device}}, seams);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const std::uint64_t after = unix_seconds();
  ASSERT_TRUE(stop_on(rt_, std::move(started).value()).ok());

  const json stream = read_valid(path);
  ASSERT_EQ(stream["schemas"].size(), 4u);
  ASSERT_EQ(stream["channels"].size(), 4u);
  // The schema check below rests on these two facts: 0x105 has registry text and 0x107 has none.
  // If 0x107 were given a text, the assertion would stop the test here, and another ID would be
  // needed to reach the fallback.
  const std::string imu = std::string(SchemaRegistry::get(0x105).value());
  ASSERT_FALSE(SchemaRegistry::get(0x107).has_value());
  const char* topics[] = {"/SN1/a", "/SN1/b", "/SN1/c", "/SN1/untyped"};
  for (int k = 0; k < 4; ++k) {
    const json& schema = stream["schemas"][k];
    const json& channel = stream["channels"][k];
    EXPECT_EQ(schema["id"], k + 1);
    EXPECT_EQ(schema["name"], topics[k]);
    EXPECT_EQ(schema["encoding"], "jsonschema");
    // Channels 0 to 2 each carry a full copy of the same registry text; channel 3 gets the plain
    // object schema.
    EXPECT_EQ(schema["data"], k < 3 ? imu : std::string(R"({"type":"object"})"));
    EXPECT_EQ(channel["id"], k + 1);
    EXPECT_EQ(channel["schema_id"], k + 1);
    EXPECT_EQ(channel["topic"], topics[k]);
    EXPECT_EQ(channel["message_encoding"], "json");
    EXPECT_TRUE(channel["metadata"].empty());
  }
  ASSERT_EQ(stream["metadata"].size(), 1u);
  EXPECT_EQ(stream["metadata"][0]["name"], "recording_info");
  // MCAP metadata maps strings to strings, so the channel count is compared as "4" and the start
  // time has to be parsed before it is compared.
  const json& info = stream["metadata"][0]["metadata"];
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"channel_count", "compression", "devices", "start_time"}));
  EXPECT_EQ(info["channel_count"], "4");
  EXPECT_EQ(info["compression"], "Lz4");
  EXPECT_EQ(info["devices"], "SN1");
  const std::uint64_t start_time = std::stoull(info["start_time"].get<std::string>());
  EXPECT_GE(start_time, before);
  EXPECT_LE(start_time, after);
  EXPECT_EQ(stream["statistics"]["metadata_count"], 1);
}

TEST_F(RecorderStart, AMissingDeviceOnTheSecondChannelReleasesTheFirstAndFinishesTheFile) {
  auto hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  StreamDevice dev("SN1", hub);
  const fs::path path = dir_.path() / "failed.mcap";
  // X is configured but absent from the device map. It sits between two good channels so that the
  // test covers both what was already started and what is never reached.
  auto config = config_of({device_channel("SN1/a", "SN1", "any", 0x105), device_channel("X/b", "X", "any", 0x105),
                           device_channel("SN1/c", "SN1", "any", 0x105)});
  ScopedCapture cap(Level::Error);
  auto started = start_on(rt_, path, config, {{"SN1", dev.device}});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "invalid config: device 'X' not found");
  EXPECT_TRUE(cap->contains(Level::Error, log_target::kRecorder,
                            "Device not found for channel subscription channel=X/b device_sn=X"));
  EXPECT_EQ(hub->real_subscription_count(), 0u) << "the first channel's subscription is released";

  // A failed start still leaves a readable file at the path. Two schemas and two channels show
  // that X/b was registered before its device was looked up, while SN1/c was not reached. The
  // recording_info record is missing because it is written only after the channels have started.
  const json stream = read_valid(path);
  EXPECT_EQ(stream["schemas"].size(), 2u);
  EXPECT_EQ(stream["channels"].size(), 2u);
  EXPECT_TRUE(stream["metadata"].empty());
  EXPECT_TRUE(stream["messages"].empty());
  EXPECT_EQ(stream["statistics"]["metadata_count"], 0);
}

// The devices entry lists the map's keys in its own order.
TEST_F(RecorderStart, DevicesEntryIsTheMapsKeysJoinedByCommas) {
  auto hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  StreamDevice a("A", hub);
  StreamDevice b("B", hub);
  GlobalTfHub tf;
  tf.add_device("G1");
  struct Case {
    std::vector<ChannelConfig> channels;
    DeviceMap devices;
  };
  std::vector<Case> cases;
  // G1 feeds tf through the hub but is not in the device map, so it must not be listed: the entry
  // names the devices handed to the start, not the sources behind a global topic.
  cases.push_back({{global_channel("tf")}, {}});
  cases.push_back({{device_channel("A/x", "A", "any", 0x105), device_channel("B/x", "B", "any", 0x105)},
                   {{"A", a.device}, {"B", b.device}}});
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const fs::path path = dir_.path() / fmt::format("devices{}.mcap", n);
    auto started = start_on(rt_, path, config_of(cases[n].channels), cases[n].devices, tf.seams());
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    ASSERT_TRUE(stop_on(rt_, std::move(started).value()).ok());
    std::string expected;
    // The comma goes in only once something is there, giving "A" and then "A,B". Walking the same
    // map keeps the expectation right whatever order DeviceMap iterates in.
    for (const auto& [sn, device] : cases[n].devices) expected += (expected.empty() ? "" : ",") + sn;
    const json stream = read_valid(path);
    ASSERT_EQ(stream["metadata"].size(), 1u);
    const json& info = stream["metadata"][0]["metadata"];
    EXPECT_EQ(info["devices"], expected) << n;
    EXPECT_EQ(info["channel_count"], std::to_string(cases[n].channels.size()));
    // Without devices the entry is still written, with nothing in it, so the record keeps its four
    // keys.
    EXPECT_EQ(info.size(), 4u);
  }
}

// Two recordings of tf share one merged subscription; stopping one leaves
// the other receiving.
TEST_F(RecorderStart, OneGlobalTopicInTwoRecordings) {
  GlobalTfHub tf;
  tf.add_device("G1");
  auto first = start_on(rt_, dir_.path() / "one.mcap", config_of({global_channel("tf")}), {}, tf.seams());
  auto second = start_on(rt_, dir_.path() / "two.mcap", config_of({global_channel("tf")}), {}, tf.seams());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(tf.hub()->global_subscription("tf"));
  EXPECT_EQ(tf.hub()->global_subscription("tf")->ref_count, 2u);

  // Taken before the handle is moved into the stop below; the receiver is used again after the
  // first recording has ended.
  auto status = second->status();
  // Publishing is repeated inside the wait because messages pass through several tasks before the
  // status shows them, so a single publish followed by a read would race with them.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    tf.publish();
    return status.borrow().messages_written > 0;
  }));
  auto one = stop_on(rt_, std::move(first).value());
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  // Both recordings were subscribed before the first publish, so the messages that moved the
  // second one's status were offered to this one too.
  EXPECT_GT(one->messages_written, 0u);
  EXPECT_EQ(tf.hub()->global_subscription("tf")->ref_count, 1u);

  // The total was already above zero before the first recording stopped, so a new baseline is
  // needed to show that the second one goes on counting.
  const std::uint64_t seen = status.borrow().messages_written;
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    tf.publish();
    return status.borrow().messages_written > seen;
  }));
  auto two = stop_on(rt_, std::move(second).value());
  ASSERT_TRUE(two.ok()) << two.error().to_string();
  // The reference count went from 2 to 1 with the first stop. The last one removes the merged
  // subscription altogether.
  EXPECT_FALSE(tf.hub()->global_subscription("tf"));
  // The stop has finished the file by now, so the total it reported must match the messages
  // actually stored.
  EXPECT_EQ(read_valid(dir_.path() / "two.mcap")["messages"].size(), two->messages_written);
}

TEST_F(RecorderStart, TheSameOutputPathTwiceKeepsTheSecondFile) {
  GlobalTfHub tf;
  tf.add_device("G1");
  const fs::path path = dir_.path() / "same.mcap";
  // Two channels in the first pass and one in the second, so anything kept from the earlier file
  // would show up in the channel count.
  for (const auto& channels : {std::vector<ChannelConfig>{global_channel("tf"), global_channel("again/tf")},
                               std::vector<ChannelConfig>{global_channel("last/tf")}}) {
    auto started = start_on(rt_, path, config_of(channels), {}, tf.seams());
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // The stop must complete before the next pass, as a path still held by a recording is refused
    // as in use.
    ASSERT_TRUE(stop_on(rt_, std::move(started).value()).ok());
  }
  const json stream = read_valid(path);
  ASSERT_EQ(stream["channels"].size(), 1u);
  EXPECT_EQ(stream["channels"][0]["topic"], "/last/tf");
}

// Before the encoder publishes (its clock does not move here), the status
// and metrics receivers read the initial values.
TEST_F(RecorderStart, StatusAndMetricsBeforeTheFirstPublication) {
  GlobalTfHub tf;
  tf.add_device("G1");
  RecorderSeams seams = tf.seams();
  // seams() returns a copy, so the still clock applies to this recording only.
  seams.clock = std::make_shared<FakeClock>();
  auto started = start_on(rt_, dir_.path() / "status.mcap", config_of({global_channel("tf")}), {}, seams);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->status().borrow(), (RecordingStatus{0, 0.0, false}));
  const RecordingMetrics metrics = started->metrics().borrow();
  EXPECT_TRUE(metrics.channels.empty());
  EXPECT_EQ(metrics.frame_drop_rate, 0.0);
  EXPECT_EQ(metrics.frame_jitter_us, 0.0);
  EXPECT_EQ(metrics.sync_offset_ms, 0.0);
  // Completeness starts at 1, not 0 like its neighbours: before any data, nothing counts as
  // missing.
  EXPECT_EQ(metrics.sync_completeness, 1.0);
  EXPECT_EQ(metrics.timestamp_ns, 0u);
  // The stop has to succeed even though the clock has not moved.
  ASSERT_TRUE(stop_on(rt_, std::move(started).value()).ok());
}

}  // namespace
}  // namespace kivo_recording::testing
