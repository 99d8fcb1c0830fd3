// The typed entry of the merged global subscriptions, shared by every hub:
// the global resource's declared schema against the caller's type, then the
// untyped merged subscription.
#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk/hub/virtual_resources.hpp"

namespace kivo_sdk::hub {

kivo::Result<HubSubscription, SdkError> SubscriptionHub::subscribe_virtual_global_checked(std::string_view path,
                                                                                          std::uint16_t schema_id,
                                                                                          std::string_view type_name) {
  const auto resource = registered_global_resource(path);
  if (!resource) {
    KIVO_ERROR(kHubLogTarget, "subscribe_virtual_global_typed: no connected device provides resource '{}'", path);
    return kivo::err(SdkError::PathNotFound{std::string(path)});
  }
  if (resource->schema_id != schema_id) {
    return kivo::err(SdkError::Internal{fmt::format("Type mismatch for global '{}': expected {}, got {}", path,
                                                    kivo_core::schema_type_name(resource->schema_id), type_name)});
  }
  return subscribe_virtual_global(path);
}

}  // namespace kivo_sdk::hub
