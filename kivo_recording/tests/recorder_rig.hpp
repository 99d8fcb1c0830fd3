// Recordings started as the C interface starts them (on a runtime's blocking
// pool), over devices and a hub of the tests' own: a stream device with any
// payload on "any", and a hub table whose class offers a global `tf` passed
// through from a device's "raw" stream. Receivers that fail or throw, and an
// MCAP sink that fails or throws once when armed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "faulty_sink.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_mcap/sink.hpp"
#include "kivo_recording/recorder/recorder.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/pass_through.hpp"
#include "kivo_testing/sdk/stream_device.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_recording::testing {

using StartResult = kivo::Result<RecordingHandle, RecordingError>;

inline kivo::rt::Runtime recording_runtime() {
  return kivo::rt::Runtime::multi_thread({.thread_name = "rec-test", .worker_threads = 2}).value();
}

// Recorder::start_with on `rt`'s blocking pool, waited for here.
inline StartResult start_on(const kivo::rt::Runtime& rt, std::filesystem::path path, const RecordingConfig& config,
                            const DeviceMap& devices, RecorderSeams seams = {}) {
  auto job = rt.spawn_blocking([&, path = std::move(path), seams = std::move(seams)]() mutable {
    return Recorder::start_with(std::move(path), config, devices, seams);
  });
  auto joined = kivo::rt::wait_blocking(job);
  EXPECT_TRUE(joined.ok() && joined.value().ok());
  return std::move(joined).value().value();
}

inline StopResult stop_on(const kivo::rt::Runtime& rt, RecordingHandle handle) {
  auto r = rt.block_on(RecordingHandle::stop(std::move(handle)));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

inline ControlResult command_on(const kivo::rt::Runtime& rt, kivo::rt::Task<ControlResult> command) {
  auto r = rt.block_on(std::move(command));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

inline ChannelConfig device_channel(std::string name, std::string sn, std::string topic, std::uint16_t schema_id) {
  ChannelConfig c;
  c.name = std::move(name);
  c.topic = std::move(topic);
  c.device_sn = std::move(sn);
  c.schema_id = schema_id;
  c.scope = ChannelScope::Device;
  return c;
}

inline ChannelConfig global_channel(std::string name, std::string topic = "tf") {
  ChannelConfig c;
  c.name = std::move(name);
  c.topic = std::move(topic);
  c.schema_id = 0x8004;
  c.scope = ChannelScope::Global;
  return c;
}

inline RecordingConfig config_of(std::vector<ChannelConfig> channels,
                                 RecordingCompression compression = RecordingCompression::Lz4) {
  RecordingConfig config(kDefaultChunkSize, compression);
  for (auto& c : channels) EXPECT_TRUE(config.add_channel(std::move(c)).ok());
  return config;
}

// The device emulator's glove (emf_raw_data at 100 Hz, with headers) as a
// device handle, and a recording of that topic alone.
struct EmulatedGlove {
  kivo_sdk::testing::EmulatedDevice emu = kivo_sdk::testing::connect_emulated_file("glove.json");
  std::shared_ptr<kivo_sdk::hub::Hub> hub =
      kivo_sdk::hub::Hub::create(kivo_sdk::devices::virtual_resource_specs, kivo_sdk::devices::rate_entry_points);
  kivo_sdk::device::KivoDevice::Ptr device = emu ? kivo_sdk::device::KivoDevice::create(emu.device, hub) : nullptr;
  explicit operator bool() const { return device != nullptr; }

  StartResult record_emf_raw_data(const kivo::rt::Runtime& rt, std::filesystem::path path) const {
    return start_on(rt, std::move(path),
                    config_of({device_channel("GLOVE/emf_raw_data", "GLOVE", "emf_raw_data", 0x104)}),
                    {{"GLOVE", device}});
  }
};

// A device over a stream back-end whose "any" topic takes every payload type.
struct StreamDevice {
  std::shared_ptr<kivo_sdk::testing::StreamBackend> backend = std::make_shared<kivo_sdk::testing::StreamBackend>();
  kivo_sdk::device::KivoDevice::Ptr device;
  StreamDevice(std::string sn, const std::shared_ptr<kivo_sdk::hub::Hub>& hub) {
    auto client = kivo_sdk::testing::stream_client(
        backend, {kivo_sdk::testing::entry("any", kivo_core::access::kSubscribe | kivo_core::access::kPublish, 0)},
        std::move(sn));
    device = kivo_sdk::device::KivoDevice::create(client, hub);
  }
};

// A hub whose test class offers `tf` as a global resource, passed through
// from the "raw" stream of the devices registered with it.
class GlobalTfHub {
 public:
  static constexpr std::uint8_t kClass = 203;

  GlobalTfHub() {
    kivo_sdk::resource_table::VirtualResourceSpec tf;
    tf.path = "tf";
    tf.dependencies = {"raw"};
    tf.handler = passing;
    tf.schema_id = 0x8004;
    tf.access = kivo_core::access::kSubscribe;
    tf.global = true;
    table_.push_back(std::move(tf));
    hub_ = kivo_sdk::hub::Hub::create([this](std::uint8_t cls) {
      return cls == kClass ? kivo_sdk::resource_table::VirtualTable(table_) : kivo_sdk::resource_table::VirtualTable{};
    });
  }
  void add_device(const std::string& sn) {
    auto backend = std::make_shared<kivo_sdk::testing::StreamBackend>();
    auto client =
        kivo_sdk::testing::stream_client(backend, {kivo_sdk::testing::entry("raw", kivo_core::access::kSubscribe)}, sn);
    hub_->register_device(sn, kClass, kivo_sdk::params::SdkParamStore::unbound(sn, kClass));
    hub_->set_device(sn, client);
    hub_->set_real_topics(sn, {"raw"});
    hub_->set_real_resources(sn, {"raw"});
    backends_.push_back(std::move(backend));
  }
  // One FrameTransforms on the "raw" stream of every device.
  void publish() {
    const auto bytes = kivo_core::codec::encode_postcard(kivo_core::schemas::FrameTransforms{});
    for (auto& b : backends_) b->publish("raw", bytes);
  }
  const std::shared_ptr<kivo_sdk::hub::Hub>& hub() const { return hub_; }
  RecorderSeams seams() const {
    RecorderSeams s;
    s.global_hub = hub_;
    return s;
  }

 private:
  static kivo::Result<kivo_client::stream::StreamReceiver, kivo_sdk::SdkError> passing(
      kivo_client::stream::StreamReceiver primary, kivo_sdk::params::SdkParamStore::Ptr,
      kivo_sdk::resource_table::DependencyValues, kivo::rt::Handle runtime) {
    auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(64);
    runtime.spawn(kivo_sdk::test_support::pass_through(std::move(primary), std::move(tx)));
    return std::move(rx);
  }

  std::vector<kivo_sdk::resource_table::VirtualResourceSpec> table_;
  std::shared_ptr<kivo_sdk::hub::Hub> hub_;
  std::vector<std::shared_ptr<kivo_sdk::testing::StreamBackend>> backends_;
};

// ---- faulty receivers --------------------------------------------------------------

// A receive that is ready at once with `outcome`, or throws `thrown`.
class ReadyStep final : public schema_dispatch::ReceiveStep {
 public:
  explicit ReadyStep(schema_dispatch::ReceiveOutcome outcome) : outcome_(std::move(outcome)) {}
  std::optional<schema_dispatch::ReceiveOutcome> poll(kivo::rt::Context&) override { return std::move(outcome_); }

 private:
  std::optional<schema_dispatch::ReceiveOutcome> outcome_;
};

// Every receive fails: the channel gives up after ten in a row.
class FailingReceiver final : public schema_dispatch::TypedReceiver {
 public:
  schema_dispatch::ReceiveFuture recv() override {
    return schema_dispatch::ReceiveFuture(
        std::make_unique<ReadyStep>(schema_dispatch::ReceiveOutcome(RecordingError::Encode{"scripted failure"})));
  }
  void drain() override {}
};

// The first receive throws: the channel task panics. A channel task that
// sees its stop before its first receive ends without one, so a test waits
// for the throw (`throws()`) before it stops the recording.
class ThrowingReceiver final : public schema_dispatch::TypedReceiver {
 public:
  schema_dispatch::ReceiveFuture recv() override {
    counter().fetch_add(1);
    throw std::runtime_error("receiver \"broke\"");
  }
  void drain() override {}
  static int throws() { return counter().load(); }
  static void reset() { counter().store(0); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
};

// Never yields a message; the channel ends on the stop token.
class QuietReceiver final : public schema_dispatch::TypedReceiver {
 public:
  class Pending final : public schema_dispatch::ReceiveStep {
   public:
    std::optional<schema_dispatch::ReceiveOutcome> poll(kivo::rt::Context&) override { return std::nullopt; }
  };
  schema_dispatch::ReceiveFuture recv() override { return schema_dispatch::ReceiveFuture(std::make_unique<Pending>()); }
  void drain() override {}
};

using ReceiverStart = kivo::Result<schema_dispatch::TypedReceiverPtr, RecordingError>;

// Receivers of the channels at the indexes given, in place of what their
// start gave (a real receiver is dropped, releasing its subscription).
template <class Faulty>
std::function<ReceiverStart(std::size_t, ReceiverStart)> replace_at(std::vector<std::size_t> indexes) {
  return [indexes](std::size_t i, ReceiverStart started) -> ReceiverStart {
    if (std::find(indexes.begin(), indexes.end(), i) != indexes.end()) {
      return schema_dispatch::TypedReceiverPtr(std::make_unique<Faulty>());
    }
    return started;
  };
}

inline RecorderSeams with_faulty_sink(RecorderSeams seams, std::shared_ptr<SinkFault> fault) {
  seams.create_encoder = [fault](const std::filesystem::path& path, RecordingCompression compression,
                                 std::uint64_t chunk_size) -> kivo::Result<McapEncoder, RecordingError> {
    auto file = kivo_mcap::FileSink::create(path);
    EXPECT_TRUE(file.ok());
    return McapEncoder::create_over(std::make_unique<FaultySink>(std::move(file).value(), fault), path, compression,
                                    chunk_size);
  };
  return seams;
}

// ---- reading the file ----------------------------------------------------------------

// The file ends with the MCAP magic: the writer has finished it.
inline bool ends_with_magic(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(-8, std::ios::end)) return false;
  char tail[8] = {};
  in.read(tail, 8);
  return in.gcount() == 8 && std::string(tail, 8) == std::string("\x89MCAP0\r\n", 8);
}

inline nlohmann::json read_valid(const std::filesystem::path& path) {
  const auto report = kivo_testing::read_mcap(path);
  EXPECT_EQ(report.exit_status, 0) << report.json.dump();
  if (report.json.is_null()) return nlohmann::json::object();
  // The summary repeats the schemas and channels: each once, as first read.
  nlohmann::json stream = report.json["stream"];
  for (const char* kind : {"schemas", "channels"}) {
    nlohmann::json once = nlohmann::json::array();
    std::set<int> seen;
    for (const auto& record : stream[kind])
      if (seen.insert(record["id"].get<int>()).second) once.push_back(record);
    stream[kind] = once;
  }
  return stream;
}

}  // namespace kivo_recording::testing
