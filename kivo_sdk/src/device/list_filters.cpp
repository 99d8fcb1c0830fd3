/*
 * Builds and filters the resource and topic lists of a device. Virtual entries are dropped when a
 * declared entry with the same path and schema can itself be subscribed to, and both drop
 * functions share one template for this. The remaining functions convert capability entries to
 * summaries and look one up by path.
 */
#include "kivo_sdk/device/list_filters.hpp"

#include <algorithm>

namespace kivo_sdk::device {

namespace {

// The two summary types name their subscribe flag differently, so the caller passes a function
// that reads it. The virtual list is taken by value and filtered in place, which keeps the order
// of the survivors. Paths must match exactly, leading slash included.
template <class Entry>
std::vector<Entry> drop_shadowed(std::span<const Entry> declared, std::vector<Entry> virtual_entries,
                                 bool (*can_sub)(const Entry&)) {
  std::erase_if(virtual_entries, [&](const Entry& v) {
    return std::any_of(declared.begin(), declared.end(), [&](const Entry& d) {
      return d.path == v.path && shadows_virtual(can_sub(d), d.schema_id, v.schema_id);
    });
  });
  return virtual_entries;
}

}  // namespace

// Schema 0 never shadows, even when both sides are 0: (true, 0, 0) is false, while (true, 7, 7) is
// true.
bool shadows_virtual(bool declared_can_sub, std::uint16_t declared_schema, std::uint16_t virtual_schema) {
  return declared_can_sub && declared_schema != 0 && declared_schema == virtual_schema;
}

ResourceSummary resource_summary(const kivo_client::CapabilityEntry& e) {
  return ResourceSummary{e.path,      e.schema_id, e.can_get(),  e.can_set(),
                         e.can_sub(), e.can_pub(), e.can_exec(), static_cast<std::uint8_t>(e.data_format)};
}

std::vector<TopicSummary> drop_shadowed_virtual_topics(std::span<const TopicSummary> declared,
                                                       std::vector<TopicSummary> virtual_topics) {
  return drop_shadowed<TopicSummary>(declared, std::move(virtual_topics),
                                     [](const TopicSummary& t) { return t.subscribable; });
}

std::vector<ResourceSummary> drop_shadowed_virtual_params(std::span<const ResourceSummary> declared,
                                                          std::vector<ResourceSummary> virtual_params) {
  return drop_shadowed<ResourceSummary>(declared, std::move(virtual_params),
                                        [](const ResourceSummary& r) { return r.can_sub; });
}

std::vector<ResourceSummary> visible_param_resources(std::span<const kivo_client::CapabilityEntry> declared,
                                                     bool include_internal) {
  std::vector<ResourceSummary> out;
  for (const auto& e : declared)
    if (include_internal || !e.internal) out.push_back(resource_summary(e));
  return out;
}

// One leading slash is removed from the entry's path but not from the argument: entry "/a/b" is
// found by "a/b" and not by "/a/b". The first match wins and is returned as a copy.
std::optional<ResourceSummary> find_param_entry_by_path(std::span<const ResourceSummary> entries,
                                                        std::string_view path) {
  for (const auto& e : entries) {
    std::string_view p = e.path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p == path) return e;
  }
  return std::nullopt;
}

}  // namespace kivo_sdk::device
