// Virtual subscriptions: shared computed resources of a device, and global
// ones merged over devices under "__global__".
#include "hub/records.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::hub {

kivo::Result<HubSubscription, SdkError> Hub::subscribe_virtual_untyped(std::string_view sn, std::string_view path,
                                                                       ClientRef) {
  const auto cls = KIVO_TRY(device_routing(sn));
  if (!find_in_table(table_of(cls), path)) return kivo::err(SdkError::PathNotFound{std::string(path)});
  return kivo::err(SdkError::UnsupportedOperation{fmt::format("virtual topic '{}' cannot be computed here", path)});
}

void Hub::release_virtual(std::string_view device, std::string_view path) {
  std::unique_ptr<VirtualSubscription> removed;  // dropped last, after the lock
  std::unique_lock lock(virtual_m_);
  auto it = virtual_.find(Key{std::string(device), std::string(path)});
  if (it == virtual_.end()) return;
  const auto previous = it->second->ref_count.fetch_sub(1);
  if (previous == 0) {
    it->second->ref_count.fetch_add(1);
    return;
  }
  if (previous != 1) return;
  removed = std::move(it->second);
  virtual_.erase(it);
}

}  // namespace kivo_sdk::hub
