// The virtual resources of each device class: topics and parameters that the
// SDK computes from a device's own resources (its dependencies) or keeps in
// the device's parameter store. The tables are constant data; every function
// here is pure apart from the debug line of the topic filter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/stream/stream.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::hub {

inline constexpr std::string_view kHubLogTarget = "kivo_sdk::subscription_hub";

// Device classes as the hub routes them.
namespace device_class {
inline constexpr std::uint8_t kDefault = 0;
inline constexpr std::uint8_t kGlove = 1;
inline constexpr std::uint8_t kHandGen2 = 2;
inline constexpr std::uint8_t kHandGen1 = 3;
inline constexpr std::uint8_t kExample = 254;
}  // namespace device_class

// The five operations of a resource, in the order of a capability entry's
// access flags.
enum class ResourceAccess : std::uint8_t { Get = 0, Set = 1, Subscribe = 2, Publish = 3, Execute = 4 };

constexpr std::uint8_t access_bit(ResourceAccess a) noexcept {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(a));
}

// The values of the dependencies that are read once (not streams), by path:
// a device resource's payload bytes, or an SDK parameter's value as TOML
// text (empty when it has none).
using DependencyValues = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Starts the computation of a virtual resource on `runtime` and returns at
// once the receiver of its output, whose messages are the entry's schema
// type in postcard: given the primary input (the receiver of the first
// dependency that is a stream; without one, a channel that reports closed at
// once), the device's parameter store and the values read once.
using VirtualResourceHandler = std::function<kivo::Result<kivo_client::stream::StreamReceiver, SdkError>(
    kivo_client::stream::StreamReceiver primary, SdkParamStore::Ptr store, DependencyValues values,
    kivo::rt::Handle runtime)>;

struct VirtualResourceSpec {
  std::string path;
  std::vector<std::string> dependencies;           // required, in order
  std::vector<std::string> optional_dependencies;  // used when the device has them
  std::uint8_t access = 0;                         // access_bit() of each granted operation
  VirtualResourceHandler handler;                  // empty: nothing to compute (or not yet provided)
  std::uint16_t schema_id = 0;
  bool internal = false;  // hidden from lists unless asked for; never a global topic
  bool global = false;    // also served merged over all devices under "__global__"

  bool supports(ResourceAccess a) const noexcept { return (access & access_bit(a)) != 0; }
  bool is_subscribable() const noexcept { return supports(ResourceAccess::Subscribe); }
};

using VirtualTable = std::span<const VirtualResourceSpec>;
using PathSet = std::set<std::string>;

// The class's table (empty for classes without virtual resources).
VirtualTable virtual_resource_specs(std::uint8_t device_class);

// The first entry of `table` with exactly this path.
const VirtualResourceSpec* find_in_table(VirtualTable table, std::string_view path);

bool is_virtual_resource_name(std::uint8_t device_class, std::string_view path);
// The entry grants get or set and not subscribe.
bool is_param_virtual_resource(std::uint8_t device_class, std::string_view path);

// Whether `path` can be produced from the device's real resources: real, or an
// entry whose required dependencies are all available. `resolution` holds the
// paths on the current chain; a path met again on it is unavailable.
bool virtual_resource_available(std::string_view path, const PathSet& real, VirtualTable table,
                                std::set<std::string, std::less<>>& resolution);

// The test behind a device's virtual topic list (logs a failing dependency
// check at debug level) and behind its virtual resource list.
bool virtual_topic_filter(const VirtualResourceSpec& entry, bool include_internal, const PathSet& real,
                          VirtualTable table);
bool virtual_resource_filter(const VirtualResourceSpec& entry, bool include_internal, const PathSet& real,
                             VirtualTable table);

// Served merged over all devices: some class has a global, subscribable entry
// of that path and none of those entries is internal.
bool is_global_topic(std::string_view path);

// The first entry over all class tables (glove, example device, second-
// generation hand) that satisfies `pred`.
const VirtualResourceSpec* find_virtual_resource_spec(const std::function<bool(const VirtualResourceSpec&)>& pred);

}  // namespace kivo_sdk::hub
