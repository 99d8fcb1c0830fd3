// SdkParamStore: the SDK-owned parameters of one device, bound to one SDK
// user. The persisted table mirrors the user's parameter file params/{sn}.toml
// and reaches it through set_and_save (a host's SET), flush, persist or
// set_many; `set` only marks the table dirty. The runtime table holds
// session-only values. Shared by the device handle, the subscription hub
// and running operations; every method may be called from any thread.
//
// Locks are taken in the order persisted table, bound user, runtime table; the
// hand-model cache lock only alone.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/params/toml_path.hpp"

namespace kivo_sdk::params {

struct ParamItem {
  std::string key;
  TomlNode value;
};

class SdkParamStore {
  struct Private {};

 public:
  using Ptr = std::shared_ptr<SdkParamStore>;
  using Unit = kivo::Unit;

  // Reads the user's file (no file: an empty table) and binds the store to
  // the user.
  static kivo::Result<Ptr, SdkError> load(std::string_view sn, std::uint8_t device_class, std::string_view user_id);
  // load for the registry's current user.
  static kivo::Result<Ptr, SdkError> load_for_current_user(std::string_view sn, std::uint8_t device_class);
  // Bound to the user with an empty table.
  static Ptr empty(std::string_view sn, std::uint8_t device_class, std::string_view user_id);
  // Bound to nobody: nothing can be saved until a rebind.
  static Ptr unbound(std::string_view sn, std::uint8_t device_class);
  // Bound to the user with an empty table in place of a file that exists but
  // could not be read (`why`): values are kept in memory, and nothing is
  // saved over that file until a rebind to a table that was read.
  static Ptr unreadable(std::string_view sn, std::uint8_t device_class, std::string_view user_id, std::string why);

  SdkParamStore(Private, std::string sn, std::uint8_t device_class, std::optional<std::string> user,
                toml::table persisted);

  const std::string& device_sn() const noexcept { return sn_; }
  std::uint8_t device_class() const noexcept { return device_class_; }

  // The runtime value, else the persisted one, else null.
  TomlNode get(std::string_view key) const;
  // get, or ParamNotSet (a defined key) / PathNotFound (any other key).
  kivo::Result<TomlNode, SdkError> require(std::string_view key) const;
  std::optional<double> get_f64(std::string_view key) const;
  std::optional<std::int64_t> get_i64(std::string_view key) const;
  // The numbers of an array as single precision; other elements skipped.
  std::optional<std::vector<float>> get_f32_list(std::string_view key) const;

  kivo::Result<std::string, SdkError> bound_user_id() const;
  bool is_dirty() const noexcept { return dirty_.load(); }
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // Stores the value in memory only; the file follows at the next flush.
  kivo::Result<Unit, SdkError> set(std::string_view key, const toml::node& value);
  // A host's SET: set, and for a persisted key on a store bound to a user
  // whose file was read, the file written before the call returns. When the
  // write fails the previous value is put back and the write's error
  // returned. An unbound store, one whose file could not be read, and
  // runtime-only keys keep the value in memory only.
  kivo::Result<Unit, SdkError> set_and_save(std::string_view key, const toml::node& value);
  // Checks every item, stores all and writes the file once; on a failed
  // write nothing has changed.
  kivo::Result<Unit, SdkError> set_many(std::string_view expected_user, const std::vector<ParamItem>& items);
  TomlNode remove(std::string_view key);
  // Writes the file when dirty; fails unless bound to `expected_user`.
  kivo::Result<Unit, SdkError> flush(std::string_view expected_user);
  kivo::Result<Unit, SdkError> persist();
  kivo::Result<Unit, SdkError> ensure_user(std::string_view expected_user) const;
  // Binds the store to another user with that user's table; unsaved changes
  // and runtime values are dropped, and saving is allowed again. Never writes
  // a file.
  void rebind_user(std::string_view user_id, toml::table table);

  // The hand-model URDF cached for a side (slot 0 or 1), or null.
  std::shared_ptr<const std::string> cached_hand_model(std::size_t slot) const;
  void cache_hand_model(std::size_t slot, std::shared_ptr<const std::string> urdf);
  // Stores `urdf` only when the slot is empty; the slot's text afterwards
  // (the one stored first wins).
  std::shared_ptr<const std::string> fill_hand_model(std::size_t slot, std::shared_ptr<const std::string> urdf);
  void invalidate_models();
  // The hand model changed outside the store: drops the cached models and
  // advances the generation.
  void mark_hand_model_changed() { model_changed(); }

 private:
  bool is_runtime_only(std::string_view key) const;
  kivo::Result<Unit, SdkError> store_value(std::string_view key, const toml::node& value, bool save);
  kivo::Result<Unit, SdkError> check_defined(std::string_view key) const;
  kivo::Result<Unit, SdkError> check_custom_model_allowed(std::string_view key,
                                                          const std::optional<std::string>& user) const;
  kivo::Result<Unit, SdkError> check_bound_to(std::string_view expected_user) const;
  // Saves the persisted table for the user; the caller holds its write lock.
  kivo::Result<Unit, SdkError> save_locked(std::string_view user_id);
  void model_changed();

  const std::string sn_;
  const std::uint8_t device_class_;

  mutable std::shared_mutex persisted_mu_;
  toml::table persisted_;
  mutable std::shared_mutex user_mu_;
  std::optional<std::string> user_;
  mutable std::shared_mutex runtime_mu_;
  toml::table runtime_;
  mutable std::shared_mutex models_mu_;
  std::array<std::shared_ptr<const std::string>, 2> models_;
  // Why the bound user's file must not be saved over (under persisted_mu_).
  std::optional<std::string> unreadable_;

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> dirty_{false};
};

}  // namespace kivo_sdk::params
