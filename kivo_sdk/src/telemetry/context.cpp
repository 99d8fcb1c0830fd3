/*
 * Keeps a process-wide map from device serial to connection context, shared between threads under
 * a reader-writer lock. Lookups return copies, so no reference into the map outlives the lock.
 * Closing an entry marks it and does not erase it, so events sent after the close can still read
 * its device fields.
 */
#include "kivo_sdk/telemetry/context.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace kivo_sdk::telemetry::context {

namespace {

struct Registry {
  std::shared_mutex m;
  // std::less<> lets find take a string_view without first building a std::string.
  std::map<std::string, ConnectionContext, std::less<>> by_serial;
};

Registry& registry() {
  static Registry* r = new Registry;  // read by threads that may outlive static destruction
  return *r;
}

std::atomic<std::uint64_t> g_connections{0};

}  // namespace

void insert(std::string serial, ConnectionContext context) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  r.by_serial.insert_or_assign(std::move(serial), std::move(context));
}

void remove(std::string_view serial) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  if (auto it = r.by_serial.find(serial); it != r.by_serial.end()) r.by_serial.erase(it);
}

std::optional<ConnectionContext> device_context(std::string_view serial) {
  auto& r = registry();
  std::shared_lock lock(r.m);
  if (auto it = r.by_serial.find(serial); it != r.by_serial.end()) return it->second;
  return std::nullopt;
}

// The test and the change happen under one exclusive lock, so when two threads close the same
// connection just one gets true.
bool close(std::string_view serial) {
  auto& r = registry();
  std::unique_lock lock(r.m);
  auto it = r.by_serial.find(serial);
  if (it == r.by_serial.end() || it->second.closed) return false;
  it->second.closed = true;
  return true;
}

// Numbers start at 0. Relaxed order is enough because callers need distinct values and no other
// data is published through the counter.
std::uint64_t next_connection_number() { return g_connections.fetch_add(1, std::memory_order_relaxed); }

std::string_view device_type_name(std::uint8_t device_type) {
  switch (device_type) {
    case 1: return "glove";
    case 2: return "hand2";
    case 3: return "hand1";
    default: return {};
  }
}

}  // namespace kivo_sdk::telemetry::context
