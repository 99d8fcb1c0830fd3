// The records behind the hub's three tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::hub {

// Capacity of the broadcast a subscription forwards a device stream into.
inline constexpr std::size_t kChannelCapacity = 1024;

// Drops one reference to a shared record; true when it was the last one. A
// count already at zero stays there (and is logged). `kind` names the record
// in the log: "" or "virtual ".
bool drop_reference(std::atomic<std::uint64_t>& ref_count, std::string_view kind, std::string_view path,
                    std::string_view device);

// A receiver kept only so that its channel has one, nothing reading it: made
// a tap that drops what it is handed. A plain receiver left unread would
// hold the channel's last `capacity` messages for as long as it lives.
inline kivo_client::stream::StreamReceiver kept_unread(kivo_client::stream::StreamReceiver receiver) {
  receiver.tap([](const kivo_client::stream::SharedBytes&) {});
  return receiver;
}

struct Hub::RegisteredDevice {
  resource_table::PathSet real_topics;
  resource_table::PathSet real_resources;
  params::SdkParamStore::Ptr sdk_param_store;
  ClientRef device;  // null until set_device
  std::uint8_t device_class = 0;
};

// One shared device stream, relayed into `sender` by a tap of the device
// stream's channel on the thread that produces the stream (the link's), so
// its messages reach the receivers without a hop through a hub worker.
// Dropping the record ends the tap, then cancels the device stream. `rate`
// is written under the table's write lock and read under its read lock; the
// count changes atomically under either.
struct Hub::RealSubscription {
  kivo_client::stream::StreamSender sender;
  std::optional<kivo_client::stream::RawStream> stream;  // its receiver is the tap
  std::atomic<std::uint64_t> ref_count{1};
  std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t stream_id = 0;
  std::optional<std::uint16_t> rate;

  RealSubscription(kivo_client::stream::StreamSender s, kivo_client::stream::RawStream raw, std::uint16_t id)
      : sender(std::move(s)), stream(std::move(raw)), stream_id(id) {}
  // The device stream ended (its channel closed) or the record stopped.
  bool relay_finished() const { return !stream || stream->receiver().is_closed(); }
};

// What the merge forwarders of one global record share: how many of their
// sources are still open, and which of them closed.
struct Hub::GlobalSources {
  explicit GlobalSources(std::size_t n) : live(n), closed(n) {}
  std::atomic<std::size_t> live;
  std::vector<std::atomic<bool>> closed;  // by contribution
  std::atomic<std::size_t> spawned{0};    // merges and monitors started
};

// One shared computed resource of a device, or of "__global__".
struct Hub::VirtualSubscription {
  std::vector<kivo::rt::JoinHandle<void>> tasks;  // further tasks (a global record's merges)
  std::vector<std::string> dependencies;          // every required dependency, in table order
  // The dependencies subscribed as streams, in the order taken, each with
  // the kind it is given back as.
  std::vector<std::pair<std::string, SubscriptionKind>> dependency_refs;
  std::string owner;                                               // the device, or "__global__"
  std::vector<std::pair<std::string, std::string>> contributions;  // (device, path) merged by a global record
  // The second and later stream dependencies, never read (kept_unread):
  // each keeps its dependency's channel with a receiver, holding none of
  // its messages.
  std::vector<kivo_client::stream::StreamReceiver> kept_receivers;
  kivo_client::stream::StreamSender sender;
  kivo::rt::JoinHandle<void> forwarder;  // a global record's monitor
  TapRelay relay;                        // a device record's forwarder
  std::atomic<std::uint64_t> ref_count{1};
  std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
  // The output has been closed for good (its handler or every merged source
  // ended, and nothing could start it again): `sender` then belongs to a
  // fresh channel without receivers, and a join gets a receiver that sees
  // the end at once.
  bool output_closed = false;
  std::shared_ptr<GlobalSources> sources;  // a global record's; none for a device's

  explicit VirtualSubscription(kivo_client::stream::StreamSender s) : sender(std::move(s)) {}

  // Closes the output for good and stops the forwarder (or monitor); the
  // old sender comes back to be dropped after the map's lock.
  kivo_client::stream::StreamSender close_output() {
    auto [fresh, unused] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(1);
    output_closed = true;
    forwarder.abort();
    relay.abort();
    return std::exchange(sender, std::move(fresh));
  }

  ~VirtualSubscription() {
    forwarder.abort();
    relay.abort();
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace kivo_sdk::hub
