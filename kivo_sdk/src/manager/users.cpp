// The manager's user operations: the registry changes of users/ plus the
// parameter stores of the connected devices, which follow the current user.
#include <shared_mutex>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/users/registry.hpp"

namespace kivo_sdk::manager {

namespace {

// What an import keeps current of the manager's: the stores of its devices
// and the hub's cached hand models.
class ManagerLiveUserData final : public bundle::LiveUserData {
 public:
  ManagerLiveUserData(std::vector<SdkManager::DevicePtr> devices, std::shared_ptr<hub::SubscriptionHub> hub)
      : devices_(std::move(devices)), hub_(std::move(hub)) {}

  // Returns the first store that matches both the serial number and the user. Devices without a
  // store are passed over, and so is a store whose bound user cannot be read; nullptr means that
  // no connected device in the list has this user's parameters loaded.
  params::SdkParamStore::Ptr bound_param_store(std::string_view sn, std::string_view user_id) override {
    for (const auto& dev : devices_) {
      params::SdkParamStore::Ptr store = dev->param_store();
      if (!store || store->device_sn() != sn) continue;
      const auto bound = store->bound_user_id();
      if (bound.ok() && *bound == user_id) return store;
    }
    return nullptr;
  }
  void hand_model_changed(std::string_view user_id, home::HandSide side) override {
    // The hub takes the hand as an index, 0 for left and 1 for right. Without a hub there is
    // nothing to mark.
    if (hub_) hub_->mark_user_hand_urdf_updated(user_id, side == home::HandSide::Left ? 0 : 1);
  }

 private:
  std::vector<SdkManager::DevicePtr> devices_;
  std::shared_ptr<hub::SubscriptionHub> hub_;
};

}  // namespace

kivo::Result<std::vector<users::UserInfo>, SdkError> SdkManager::list_users() const {
  return kivo_sdk::users::list_users();
}

kivo::Result<users::UserInfo, SdkError> SdkManager::current_user() const { return kivo_sdk::users::current_user(); }

kivo::Result<users::UserInfo, SdkError> SdkManager::create_user(std::string_view display_name,
                                                                const std::optional<std::string>& external_id,
                                                                const std::optional<std::string>& description) {
  return kivo_sdk::users::create_user(display_name, external_id, description);
}

kivo::Result<users::UserInfo, SdkError> SdkManager::update_user(std::string_view user_id,
                                                                const std::optional<std::string>& display_name,
                                                                const users::OptionalTextChange& external_id,
                                                                const users::OptionalTextChange& description) {
  return kivo_sdk::users::update_user(user_id, display_name, external_id, description);
}

// Reads the user's parameter file for each connected device and pairs the table with its device,
// changing no store. The first file that fails to read ends the call with its error, so a caller
// gets either all tables or none.
kivo::Result<SdkManager::UserParamTables, SdkError> SdkManager::load_user_param_tables(std::string_view user_id) const {
  std::vector<DevicePtr> devices;
  {
    // The lock covers just the copying of the device pointers; the files are read after it is
    // released, so slow disk access does not hold up threads that need the device map.
    std::shared_lock l(devices_lock_);
    devices.reserve(devices_.size());
    for (const auto& [alias, dev] : devices_) devices.push_back(dev);
  }
  UserParamTables tables;
  tables.reserve(devices.size());
  for (auto& dev : devices) {
    toml::table table = KIVO_TRY(params::read_param_file(user_id, dev->param_store()->device_sn()));
    tables.emplace_back(std::move(dev), std::move(table));
  }
  return tables;
}

// The second half of a user change, with no error to return: whatever can fail while reading
// belongs in load_user_param_tables, which has to run first.
void SdkManager::rebind_user_param_stores(std::string_view user_id, UserParamTables tables) {
  for (auto& [dev, table] : tables) dev->param_store()->rebind_user(user_id, std::move(table));
}

kivo::Result<kivo::Unit, SdkError> SdkManager::delete_user(std::string_view user_id) {
  // The named local keeps the user-operations lock until the function returns, across the check,
  // the removal and the rebinding.
  auto user_ops = KIVO_TRY(lock_user_operations());
  const users::UserInfo current = KIVO_TRY(current_user());
  std::optional<UserParamTables> default_tables;
  // Loaded before the removal, so that an unreadable file fails the call while the user still
  // exists. For a user who is not current no tables are needed.
  if (current.user_id == user_id) default_tables = KIVO_TRY(load_user_param_tables(""));
  const bool was_current = KIVO_TRY(users::remove_user(user_id));
  if (was_current && !default_tables) {
    // Made current by another process after the check above.
    auto loaded = load_user_param_tables("");
    // The user is already removed at this point, so a failed load is logged and the call still
    // reports success; the stores keep their present binding.
    if (!loaded.ok()) {
      KIVO_WARN(kLogTarget, "SDK user '{}' deleted; device parameters not rebound to the default user: {}", user_id,
                loaded.error().to_string());
      return kivo::Unit{};
    }
    default_tables = std::move(loaded).value();
  }
  // The answer of remove_user decides, not the earlier check: tables loaded for a user who was no
  // longer current at the removal are dropped unused.
  if (was_current) rebind_user_param_stores("", std::move(*default_tables));
  return kivo::Unit{};
}

kivo::Result<users::UserInfo, SdkError> SdkManager::switch_user(std::string_view user_id) {
  auto user_ops = KIVO_TRY(lock_user_operations());
  // The lookup comes first so that its failure ends the call before any parameter file is read.
  KIVO_TRY(users::UserRegistry::find_user(user_id));
  UserParamTables tables = KIVO_TRY(load_user_param_tables(user_id));
  // Sits between loading and rebinding on purpose. If the tables cannot be read, the current user
  // stays as it was; if this step fails, the stores stay bound to the previous user.
  users::UserInfo user = KIVO_TRY(users::make_user_current(user_id));
  rebind_user_param_stores(user.user_id, std::move(tables));
  return user;
}

kivo::Result<bundle::UserDataExportReport, SdkError> SdkManager::export_user_data(
    std::string_view user_id, const std::filesystem::path& export_path) {
  auto user_ops = KIVO_TRY(lock_user_operations());
  return bundle::export_user_data(user_id, export_path);
}

kivo::Result<bundle::UserDataImportReport, SdkError> SdkManager::import_user_data(const std::filesystem::path& bundle) {
  auto user_ops = KIVO_TRY(lock_user_operations());
  std::vector<DevicePtr> devices;
  {
    std::shared_lock l(devices_lock_);
    for (const auto& [alias, dev] : devices_) devices.push_back(dev);
  }
  // The import works on this snapshot of the devices; one that is registered later is not in it.
  // The object is a local passed by reference, so it lives just as long as the import call.
  ManagerLiveUserData live(std::move(devices), services_.hub);
  return bundle::import_user_data(bundle, live);
}

}  // namespace kivo_sdk::manager
