// A device kind's table of virtual resources: topics and parameters that the
// SDK computes from a device's own resources (its dependencies) or keeps in
// the device's parameter store. Each kind under devices/ writes its table
// with the builders below; the hub serves the tables it is given.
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
#include "kivo_core/schema_id.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::resource_table {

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
    kivo_client::stream::StreamReceiver primary, params::SdkParamStore::Ptr store, DependencyValues values,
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
  // The period at which the topic's task publishes on its own clock, in
  // milliseconds; carried for readers of the table, nothing acts on it.
  std::optional<std::uint64_t> period_hint_ms;

  bool supports(ResourceAccess a) const noexcept { return (access & access_bit(a)) != 0; }
  bool is_subscribable() const noexcept { return supports(ResourceAccess::Subscribe); }
};

using VirtualTable = std::span<const VirtualResourceSpec>;
using PathSet = std::set<std::string>;

// The first entry of `table` with exactly this path.
const VirtualResourceSpec* find_in_table(VirtualTable table, std::string_view path);

// The entry of that path grants get or set and not subscribe.
bool is_param_entry(VirtualTable table, std::string_view path);

// Builders of table rows, the schema ID taken from the row's value type.
inline constexpr std::uint8_t kGetSet = access_bit(ResourceAccess::Get) | access_bit(ResourceAccess::Set);
inline constexpr std::uint8_t kGetOnly = access_bit(ResourceAccess::Get);
inline constexpr std::uint8_t kSubscribe = access_bit(ResourceAccess::Subscribe);

// A parameter kept in the device's parameter store (get and set).
template <class T>
VirtualResourceSpec param(std::string path, bool internal = false) {
  VirtualResourceSpec s;
  s.path = std::move(path);
  s.access = kGetSet;
  s.schema_id = kivo_core::schema_id_of<T>;
  s.internal = internal;
  return s;
}

// A topic computed from its dependencies.
template <class T>
VirtualResourceSpec topic(std::string path, std::vector<std::string> deps, bool internal = false, bool global = false,
                          std::vector<std::string> optional = {}) {
  VirtualResourceSpec s;
  s.path = std::move(path);
  s.dependencies = std::move(deps);
  s.optional_dependencies = std::move(optional);
  s.access = kSubscribe;
  s.schema_id = kivo_core::schema_id_of<T>;
  s.internal = internal;
  s.global = global;
  return s;
}

// A value read once (get only), computed from its dependencies.
template <class T>
VirtualResourceSpec readable(std::string path, std::vector<std::string> deps) {
  VirtualResourceSpec s;
  s.path = std::move(path);
  s.dependencies = std::move(deps);
  s.access = kGetOnly;
  s.schema_id = kivo_core::schema_id_of<T>;
  return s;
}

}  // namespace kivo_sdk::resource_table
