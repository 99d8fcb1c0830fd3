/*
 * Holds the parameters of one device for one SDK user in memory and saves them to that user's
 * file. Lookups try runtime_, which is never written to the file, before persisted_. Changes to
 * persisted_ set dirty_ or are saved at once through save_locked, which clears it; flush writes
 * only when dirty_ is set. Locks are taken in the order persisted_mu_, user_mu_, runtime_mu_, and
 * a new method must keep that order to avoid deadlock. A change of the hand model path or of the
 * user also empties the model cache and raises generation_.
 */
#include "kivo_sdk/params/param_store.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/migrate.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/telemetry/events.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::params {

using detail::internal_error;

namespace {

constexpr std::string_view kParamStoreLogTarget = log_target::kParamsTarget;
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kHandModelContent = "hand_model_content";

SdkError insert_conflict(std::string_view key) {
  return internal_error(
      fmt::format("SDK parameter '{}' cannot be stored: a part of its key holds a value that is not a table", key));
}

}  // namespace

SdkParamStore::SdkParamStore(Private, std::string sn, std::uint8_t device_class, std::optional<std::string> user,
                             toml::table persisted)
    : sn_(std::move(sn)), device_class_(device_class), persisted_(std::move(persisted)), user_(std::move(user)) {
  // Migration may change the table just loaded; dirty_ then makes the next flush write the new
  // layout to the file.
  dirty_.store(migrate_legacy_params(device_class_, persisted_));
}

kivo::Result<SdkParamStore::Ptr, SdkError> SdkParamStore::load(std::string_view sn, std::uint8_t device_class,
                                                               std::string_view user_id) {
  toml::table table = KIVO_TRY(read_param_file(user_id, sn));
  return std::make_shared<SdkParamStore>(Private{}, std::string(sn), device_class, std::string(user_id),
                                         std::move(table));
}

kivo::Result<SdkParamStore::Ptr, SdkError> SdkParamStore::load_for_current_user(std::string_view sn,
                                                                                std::uint8_t device_class) {
  const std::string user = KIVO_TRY(users::UserRegistry::current_user_id());
  return load(sn, device_class, user);
}

SdkParamStore::Ptr SdkParamStore::empty(std::string_view sn, std::uint8_t device_class, std::string_view user_id) {
  return std::make_shared<SdkParamStore>(Private{}, std::string(sn), device_class, std::string(user_id), toml::table{});
}

// Starts out like an empty store but records why the file could not be read. While unreadable_ is
// set, save_locked refuses to write, so this empty table cannot replace the file's contents.
SdkParamStore::Ptr SdkParamStore::unreadable(std::string_view sn, std::uint8_t device_class, std::string_view user_id,
                                             std::string why) {
  auto store = empty(sn, device_class, user_id);
  store->unreadable_ = std::move(why);
  return store;
}

// Without a user, set works in memory, while flush, persist and set_many fail because there is no
// file to address.
SdkParamStore::Ptr SdkParamStore::unbound(std::string_view sn, std::uint8_t device_class) {
  return std::make_shared<SdkParamStore>(Private{}, std::string(sn), device_class, std::nullopt, toml::table{});
}

// The model content of a glove lives in runtime_ for the session; migration also strips this key
// from the persisted table.
bool SdkParamStore::is_runtime_only(std::string_view key) const {
  return device_class_ == kGloveDeviceClass && key == kHandModelContent;
}

// ---- reading -----------------------------------------------------------------

TomlNode SdkParamStore::get(std::string_view key) const {
  // Both locks are held across the two lookups, so a rebind cannot slip in between and mix the
  // tables of two users. The result is a clone and can be used after the locks are gone.
  std::shared_lock persisted(persisted_mu_);
  std::shared_lock runtime(runtime_mu_);
  if (TomlNode v = dotted_get(runtime_, key)) return v;
  return dotted_get(persisted_, key);
}

kivo::Result<TomlNode, SdkError> SdkParamStore::require(std::string_view key) const {
  if (TomlNode v = get(key)) return v;
  // A key that is defined but has no value gets its own error, apart from a key the device does
  // not know.
  if (param_definition(device_class_, key)) return kivo::err(detail::param_not_set_error(std::string(key)));
  return kivo::err(detail::path_not_found_error(std::string(key)));
}

std::optional<double> SdkParamStore::get_f64(std::string_view key) const {
  const TomlNode v = get(key);
  // No conversion takes place: a stored integer 2 gives nullopt here, and get_i64 is just as
  // strict with 2.0.
  if (!v || !v->is_floating_point()) return std::nullopt;
  return v->as_floating_point()->get();
}

std::optional<std::int64_t> SdkParamStore::get_i64(std::string_view key) const {
  const TomlNode v = get(key);
  if (!v || !v->is_integer()) return std::nullopt;
  return v->as_integer()->get();
}

// Accepts integers and floats side by side and skips other elements, so the result can be shorter
// than the array: [1, "x", 2.5] gives {1, 2.5}.
std::optional<std::vector<float>> SdkParamStore::get_f32_list(std::string_view key) const {
  const TomlNode v = get(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<float> out;
  for (const toml::node& e : *v->as_array()) {
    if (e.is_floating_point()) out.push_back(static_cast<float>(e.as_floating_point()->get()));
    else if (e.is_integer()) out.push_back(static_cast<float>(e.as_integer()->get()));
  }
  return out;
}

kivo::Result<std::string, SdkError> SdkParamStore::bound_user_id() const {
  std::shared_lock lk(user_mu_);
  if (!user_) return kivo::err(internal_error("SDK user is not available"));
  return *user_;
}

// ---- checks ------------------------------------------------------------------

kivo::Result<kivo::Unit, SdkError> SdkParamStore::check_defined(std::string_view key) const {
  // Only the glove class has a definition list, so keys of other device classes pass unchecked.
  if (device_class_ == kGloveDeviceClass && !param_definition(device_class_, key))
    return kivo::err(
        detail::path_not_found_error(fmt::format("SDK parameter '{}' is not defined for this device", key)));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::check_custom_model_allowed(
    std::string_view key, const std::optional<std::string>& user) const {
  // An empty user id stands for the default user. A store with no user at all passes, as its
  // changes stay in memory.
  if (device_class_ == kGloveDeviceClass && key == kHandModelPath && user && user->empty())
    return kivo::err(detail::unsupported_operation_error(
        "the default SDK user does not support a custom hand_model_path: online IK always uses the built-in "
        "default URDF. Switch to a named SDK user (SdkManager::switch_user) before setting hand_model_path"));
  return kivo::Unit{};
}

// Lets an operation prepared for one user fail if the store has since been bound to another. The
// answer holds after the return only while the caller keeps persisted_mu_ locked, because
// rebind_user needs that lock to change user_.
kivo::Result<kivo::Unit, SdkError> SdkParamStore::check_bound_to(std::string_view expected_user) const {
  std::shared_lock lk(user_mu_);
  if (!user_) return kivo::err(internal_error("SDK user is not available"));
  if (*user_ != expected_user)
    return kivo::err(internal_error(
        fmt::format("SDK user changed during operation: expected '{}', current '{}'", expected_user, *user_)));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::ensure_user(std::string_view expected_user) const {
  return check_bound_to(expected_user);
}

// ---- writing -----------------------------------------------------------------

void SdkParamStore::model_changed() {
  // The cache is emptied before the counter moves, so whoever sees the new generation comes after
  // the clearing.
  invalidate_models();
  generation_.fetch_add(1, std::memory_order_seq_cst);
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::set(std::string_view key, const toml::node& value) {
  return store_value(key, value, false);
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::set_and_save(std::string_view key, const toml::node& value) {
  return store_value(key, value, true);
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::store_value(std::string_view key, const toml::node& value,
                                                              bool save) {
  KIVO_TRY(check_defined(key));
  // Held through the save, so the user read below still owns the table when the file is written.
  std::unique_lock persisted(persisted_mu_);
  std::optional<std::string> user;
  {
    std::shared_lock lk(user_mu_);
    user = user_;
  }
  KIVO_TRY(check_custom_model_allowed(key, user));
  if (is_runtime_only(key)) {
    // Clears any persisted copy, so that the value exists in runtime_ alone.
    dotted_remove(persisted_, key);
    {
      std::unique_lock runtime(runtime_mu_);
      if (!dotted_insert(runtime_, key, value)) return kivo::err(insert_conflict(key));
    }
    // Released first so that the event is not emitted under the store's lock.
    persisted.unlock();
    telemetry::emit_params_update(std::string(key), std::string_view(sn_));
    return kivo::Unit{};
  }
  // With no user bound or an unreadable file, even set_and_save only changes memory; the call
  // succeeds and dirty_ marks the value as unsaved.
  if (save && user && !unreadable_) {
    // Saved before the call returns; a failed write leaves the table (and
    // the file) as they were.
    toml::table before = persisted_;
    const bool was_dirty = dirty_.load();
    if (!dotted_insert(persisted_, key, value)) {
      persisted_ = std::move(before);
      return kivo::err(insert_conflict(key));
    }
    // A successful save swaps in the migrated table, which may lack the key just set. On a glove,
    // a sensitivity of 1.0 is dropped by the migration and then put back in memory below, with
    // dirty_ still false.
    if (auto saved = save_locked(*user); !saved.ok()) {
      persisted_ = std::move(before);
      dirty_.store(was_dirty);
      return saved;
    }
    // A value the file does not keep (a deprecated key, a default) still
    // reads back for the session.
    if (!dotted_get(persisted_, key)) (void)dotted_insert(persisted_, key, value);
  } else {
    if (!dotted_insert(persisted_, key, value)) return kivo::err(insert_conflict(key));
    dirty_.store(true);
  }
  persisted.unlock();
  // The cached models depend on this path, so they are dropped as soon as it changes.
  if (key == kHandModelPath) model_changed();
  telemetry::emit_params_update(std::string(key), std::string_view(sn_));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::set_many(std::string_view expected_user,
                                                           const std::vector<ParamItem>& items) {
  // The checks run against the expected user before any lock is taken; check_bound_to later
  // confirms that this is the bound user. One bad item therefore rejects the whole list before
  // anything is changed.
  const std::optional<std::string> expected{std::string(expected_user)};
  for (const ParamItem& item : items) {
    KIVO_TRY(check_defined(item.key));
    KIVO_TRY(check_custom_model_allowed(item.key, expected));
  }
  std::vector<const ParamItem*> runtime_items, persisted_items;
  bool touches_model = false;
  for (const ParamItem& item : items) {
    (is_runtime_only(item.key) ? runtime_items : persisted_items).push_back(&item);
    touches_model = touches_model || item.key == kHandModelPath;
  }

  std::unique_lock persisted(persisted_mu_);
  KIVO_TRY(check_bound_to(expected_user));
  if (!persisted_items.empty()) {
    toml::table before = persisted_;
    const bool was_dirty = dirty_.load();
    // Undoes the whole batch. It moves out of `before`, so it can run only once, and both uses
    // return right after it.
    auto restore = [&] {
      persisted_ = std::move(before);
      dirty_.store(was_dirty);
    };
    for (const ParamItem* item : persisted_items) {
      // An item without a value fails the batch in the same way as a key conflict.
      if (!item->value || !dotted_insert(persisted_, item->key, *item->value)) {
        restore();
        return kivo::err(insert_conflict(item->key));
      }
    }
    if (auto saved = save_locked(expected_user); !saved.ok()) {
      restore();
      return saved;
    }
  } else if (dirty_.load()) {
    KIVO_TRY(save_locked(expected_user));
  }
  {
    // Runtime values go in last, after the save has succeeded, so a failed call leaves runtime_ as
    // it was.
    std::unique_lock runtime(runtime_mu_);
    for (const ParamItem* item : runtime_items)
      if (item->value) dotted_insert(runtime_, item->key, *item->value);
  }
  persisted.unlock();
  if (!persisted_items.empty() && touches_model) model_changed();
  return kivo::Unit{};
}

TomlNode SdkParamStore::remove(std::string_view key) {
  std::unique_lock persisted(persisted_mu_);
  TomlNode from_persisted = dotted_remove(persisted_, key);
  TomlNode from_runtime;
  {
    std::unique_lock runtime(runtime_mu_);
    from_runtime = dotted_remove(runtime_, key);
  }
  persisted.unlock();
  // runtime_ is not part of the file, so only a removal from persisted_ calls for a save.
  if (from_persisted) dirty_.store(true);
  if ((from_persisted || from_runtime) && key == kHandModelPath) model_changed();
  // When both tables held the key, the runtime value is returned, as it is the one get would have
  // given.
  return from_runtime ? std::move(from_runtime) : std::move(from_persisted);
}

// The caller must hold persisted_mu_ exclusively, as the table is read, written out and replaced
// here.
kivo::Result<kivo::Unit, SdkError> SdkParamStore::save_locked(std::string_view user_id) {
  if (unreadable_) {
    KIVO_LOG(::kivo::log::Level::Error, kParamStoreLogTarget,
             "[{}] SDK params not saved: the parameter file could not be read ({}); it is kept as it is and "
             "changes stay in memory until the SDK user is switched",
             sn_, *unreadable_);
    return kivo::err(internal_error(
        fmt::format("SDK params of {} not saved: the parameter file could not be read and would be overwritten", sn_)));
  }
  // The save migrates the table and stamps its meta table; it works on a copy
  // so that a failure leaves the table as it was.
  toml::table copy = persisted_;
  KIVO_TRY(write_param_file(device_class_, sn_, user_id, copy));
  // Memory takes over exactly what was written, migration and "meta" stamp included, so dirty_ can
  // be cleared.
  persisted_ = std::move(copy);
  dirty_.store(false);
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::flush(std::string_view expected_user) {
  std::unique_lock persisted(persisted_mu_);
  // Checked under persisted_mu_, so the table cannot be written to the file of a user it no longer
  // belongs to.
  KIVO_TRY(check_bound_to(expected_user));
  if (!dirty_.load()) return kivo::Unit{};
  return save_locked(expected_user);
}

kivo::Result<kivo::Unit, SdkError> SdkParamStore::persist() {
  // The user can change between this lookup and the flush; flush then returns an error and writes
  // nothing.
  const std::string user = KIVO_TRY(bound_user_id());
  return flush(user);
}

// Replaces the user and both tables in one step. Unsaved changes of the previous user are dropped,
// so a caller that wants them must flush first.
void SdkParamStore::rebind_user(std::string_view user_id, toml::table table) {
  const bool changed = migrate_legacy_params(device_class_, table);
  {
    std::unique_lock persisted(persisted_mu_);
    persisted_ = std::move(table);
    // The new table comes from the caller, so the earlier read failure no longer blocks saving.
    unreadable_.reset();
    // The user and runtime locks join the one already held, so no reader can pair the new table
    // with the old user or old runtime values.
    std::unique_lock user(user_mu_);
    user_ = std::string(user_id);
    std::unique_lock runtime(runtime_mu_);
    runtime_ = toml::table{};
    dirty_.store(changed);
  }
  model_changed();
}

// ---- hand-model cache --------------------------------------------------------

std::shared_ptr<const std::string> SdkParamStore::cached_hand_model(std::size_t slot) const {
  std::shared_lock lk(models_mu_);
  // The shared pointer keeps a returned model alive even if the cache is emptied meanwhile. An
  // unknown slot gives null.
  return slot < models_.size() ? models_[slot] : nullptr;
}

void SdkParamStore::cache_hand_model(std::size_t slot, std::shared_ptr<const std::string> urdf) {
  std::unique_lock lk(models_mu_);
  if (slot < models_.size()) models_[slot] = std::move(urdf);
}

// The first model stored in a slot wins: a later caller gets that one back and its own is
// discarded, so threads that load the same model at once end up sharing one. cache_hand_model, by
// contrast, overwrites the slot.
std::shared_ptr<const std::string> SdkParamStore::fill_hand_model(std::size_t slot,
                                                                  std::shared_ptr<const std::string> urdf) {
  std::unique_lock lk(models_mu_);
  if (slot >= models_.size()) return urdf;
  if (!models_[slot]) models_[slot] = std::move(urdf);
  return models_[slot];
}

void SdkParamStore::invalidate_models() {
  std::unique_lock lk(models_mu_);
  models_ = {};
}

}  // namespace kivo_sdk::params
