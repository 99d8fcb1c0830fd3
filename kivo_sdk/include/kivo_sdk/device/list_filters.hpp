// The filters that build a device's topic and resource lists from what the
// device declares and what the subscription hub computes for it.
//
// A declared entry hides the hub's virtual entry of the same path (exact)
// only when it allows subscribe and has the same schema ID, not 0: a
// declared schema 0 or a declared entry without subscribe leaves both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_client/capability/entry.hpp"
#include "kivo_sdk/types/resource_summary.hpp"

namespace kivo_sdk::device {

bool shadows_virtual(bool declared_can_sub, std::uint16_t declared_schema, std::uint16_t virtual_schema);

ResourceSummary resource_summary(const kivo_client::CapabilityEntry& entry);

// The virtual topics that no declared topic hides, in their order.
std::vector<TopicSummary> drop_shadowed_virtual_topics(std::span<const TopicSummary> declared,
                                                       std::vector<TopicSummary> virtual_topics);
// The same rule over resource entries.
std::vector<ResourceSummary> drop_shadowed_virtual_params(std::span<const ResourceSummary> declared,
                                                          std::vector<ResourceSummary> virtual_params);

// Every declared resource that is not internal, whatever its access; all of
// them with include_internal.
std::vector<ResourceSummary> visible_param_resources(std::span<const kivo_client::CapabilityEntry> declared,
                                                     bool include_internal);

// The first entry whose path, with one leading '/' removed, equals `path`.
std::optional<ResourceSummary> find_param_entry_by_path(std::span<const ResourceSummary> entries,
                                                        std::string_view path);

}  // namespace kivo_sdk::device
