/*
 * Decides which virtual entries a device can offer. An entry is available when all its
 * dependencies are, and a dependency is available when it is a real resource or a virtual entry
 * whose own dependencies hold in turn. The two filters put this walk behind their cheaper tests
 * for subscribability and `internal`. Nothing is cached, so the answer follows the resource set
 * passed in.
 */
#include "kivo_sdk/hub/virtual_resources.hpp"

#include <fmt/format.h>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::hub {

namespace {

// Used for log text only; an empty range gives "[]".
std::string quoted_list(const auto& paths) {
  std::string out = "[";
  bool first = true;
  for (const auto& p : paths) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", p);
  }
  out += "]";
  return out;
}

// Starts a fresh chain for each dependency and leaves the entry's own path off it. A cycle is
// still found: for A needing B and B needing A, the chain grows to B, A and then meets B again.
bool dependencies_available(const resource_table::VirtualResourceSpec& entry, const resource_table::PathSet& real,
                            resource_table::VirtualTable table) {
  std::set<std::string, std::less<>> resolution;
  for (const auto& dep : entry.dependencies) {
    if (!virtual_resource_available(dep, real, table, resolution)) return false;
  }
  return true;
}

}  // namespace

bool virtual_resource_available(std::string_view path, const resource_table::PathSet& real,
                                resource_table::VirtualTable table, std::set<std::string, std::less<>>& resolution) {
  auto [at, inserted] = resolution.emplace(path);
  if (!inserted) return false;  // the path depends on itself
  bool available = false;
  // A real resource ends the walk, even when the table has an entry of the same path with unmet
  // dependencies.
  if (real.count(std::string(path)) != 0) {
    available = true;
  } else if (const auto* e = resource_table::find_in_table(table, path)) {
    available = true;
    for (const auto& dep : e->dependencies) {
      if (!virtual_resource_available(dep, real, table, resolution)) {
        available = false;
        break;
      }
    }
  }
  // Takes the path off again, so the set holds only the current chain. If B and C both need D, D
  // is checked twice and not mistaken for a cycle.
  resolution.erase(at);
  return available;
}

bool virtual_topic_filter(const resource_table::VirtualResourceSpec& entry, bool include_internal,
                          const resource_table::PathSet& real, resource_table::VirtualTable table) {
  if (!entry.is_subscribable()) return false;
  if (entry.internal && !include_internal) return false;
  if (!dependencies_available(entry, real, table)) {
    KIVO_DEBUG(kHubLogTarget, "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})", entry.path,
               quoted_list(entry.dependencies), quoted_list(real));
    return false;
  }
  return true;
}

// Applies the same `internal` and dependency tests as the topic filter, but neither asks for
// subscribability nor logs a refusal.
bool virtual_resource_filter(const resource_table::VirtualResourceSpec& entry, bool include_internal,
                             const resource_table::PathSet& real, resource_table::VirtualTable table) {
  if (entry.internal && !include_internal) return false;
  return dependencies_available(entry, real, table);
}

}  // namespace kivo_sdk::hub
