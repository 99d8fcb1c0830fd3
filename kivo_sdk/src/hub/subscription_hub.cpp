// The answers of the hub interface that follow from its other answers.
#include "kivo_sdk/hub/subscription_hub.hpp"

namespace kivo_sdk::hub {

namespace {

// Removes one slash at most: "/a" becomes "a" and "//a" becomes "/a".
std::string_view without_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

// Searches both lists, without internal entries; `path` must come without its leading slash. The
// resource list supplies the details when it has the path.
std::optional<ListedVirtualEntry> SubscriptionHub::listed_virtual_entry(std::string_view sn,
                                                                        std::string_view path) const {
  std::optional<ListedVirtualEntry> out;
  for (const auto& r : available_virtual_resources(sn, false)) {
    if (without_leading_slash(r.path) != path) continue;
    out = ListedVirtualEntry{r.path, r.schema_id, r.can_get, r.can_set, r.can_sub, true, false};
    break;
  }
  for (const auto& t : available_virtual_topics(sn, false)) {
    if (without_leading_slash(t.path) != path) continue;
    // For a path found only among the topics, Get and Set are reported as false; one found in both
    // keeps its resource details and just gains `in_topics`.
    if (!out) out = ListedVirtualEntry{t.path, t.schema_id, false, false, t.subscribable, false, false};
    out->in_topics = true;
    break;
  }
  return out;
}

}  // namespace kivo_sdk::hub
