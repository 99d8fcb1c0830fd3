// The user-data bundle: a zip archive carrying one SDK user's calibration data
// (the two hand models and, per glove serial number, the contact model, the
// tactile sensitivity and the newest complete calibration run with its bags).
// Its first entry is manifest.json, described by the types below; their
// fields are the manifest's members in the order they are written.
//
//   manifest.json                               the manifest
//   user/hand-models/{left,right}_hand.urdf     the hand models (version 3)
//   devices/{sn}/tactile/contact.{safetensors,npz,json}
//   devices/{sn}/tactile-runs/{run}/step{N}_{pose}.bag
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::bundle {

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDefaultBundleName = "user_data.zip";
inline constexpr std::string_view kBundleKind = "kivo_user_data";
inline constexpr std::uint32_t kManifestVersion = 3;
// Reading limits: one extracted entry, and all extracted entries together.
// Reaching a limit exactly is allowed.
inline constexpr std::uint64_t kMaxEntryBytes = 67'108'864;
inline constexpr std::uint64_t kMaxBundleBytes = 2'147'483'648;
inline constexpr std::uint16_t kTactileRows = 24;
inline constexpr std::uint16_t kTactileCols = 31;
inline constexpr std::uint32_t kTactilePixels = 744;

enum class ComponentState : std::uint8_t {
#define KIVO_BUNDLE_STATE(name, code, text) name = code,
#include "kivo_sdk/bundle/components.def"
#undef KIVO_BUNDLE_STATE
};

// No reason is std::nullopt in these types and the byte 255 as a code.
enum class ComponentReason : std::uint8_t {
#define KIVO_BUNDLE_REASON(name, code, text) name = code,
#include "kivo_sdk/bundle/components.def"
#undef KIVO_BUNDLE_REASON
};
inline constexpr std::uint8_t kNoReasonCode = 255;

std::string_view state_text(ComponentState state) noexcept;
std::optional<ComponentState> state_from_text(std::string_view text) noexcept;
std::optional<ComponentState> state_from_code(std::uint8_t code) noexcept;
std::string_view reason_text(ComponentReason reason) noexcept;
std::optional<ComponentReason> reason_from_text(std::string_view text) noexcept;
std::uint8_t reason_code(std::optional<ComponentReason> reason) noexcept;
// 255 is no reason; an unknown code is nothing as well.
std::optional<ComponentReason> reason_from_code(std::uint8_t code) noexcept;

struct HandModelFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> path;  // the zip entry path
  std::optional<std::string> sha256;
  bool operator==(const HandModelFileMeta&) const = default;
};

struct UserHandModelsMeta {
  HandModelFileMeta left;
  HandModelFileMeta right;
  bool operator==(const UserHandModelsMeta&) const = default;
};

struct UserMeta {
  UserHandModelsMeta hand_models;  // "handModels"
  bool operator==(const UserMeta&) const = default;
};

struct OwnerMeta {
  std::string sdk_user_id;  // empty for the default user
  std::string display_name;
  bool is_default = false;
  bool operator==(const OwnerMeta&) const = default;
};

// A profile file of the legacy hand-model section.
struct ComponentFileMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  bool operator==(const ComponentFileMeta&) const = default;
};

// The legacy hand-model section of bundles below version 3; read, never
// written by an export.
struct IkMeta {
  std::optional<std::string> active_profile;
  bool custom_override_ignored = false;
  std::map<std::string, ComponentFileMeta> profiles;  // written in ascending key order
  bool operator==(const IkMeta&) const = default;
};

struct ModelMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::optional<std::string> safetensors_sha256;
  std::optional<std::string> npz_sha256;
  std::optional<std::string> json_sha256;
  bool operator==(const ModelMeta&) const = default;
};

struct TactileParamsMeta {
  std::optional<double> sensitivity;  // algorithms.tactile_binary.sensitivity
  bool operator==(const TactileParamsMeta&) const = default;
};

struct RunMeta {
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  std::string name;  // the run directory's name
  std::optional<std::string> source_user_id;
  bool operator==(const RunMeta&) const = default;
};

struct BagMeta {
  std::string path;  // the zip entry path
  std::string sha256;
  std::uint32_t frames = 0;
  bool operator==(const BagMeta&) const = default;
};

struct TactileMeta {
  std::array<std::uint16_t, 2> shape{kTactileRows, kTactileCols};
  std::uint32_t pixels = kTactilePixels;
  ModelMeta model;
  TactileParamsMeta params;
  std::vector<RunMeta> runs;  // an export writes at most one
  bool operator==(const TactileMeta&) const = default;
};

struct DeviceManifest {
  std::string device_sn;
  std::optional<IkMeta> ik;
  TactileMeta tactile;
  std::vector<BagMeta> bags;  // every bag of the device's present runs
  bool operator==(const DeviceManifest&) const = default;
};

struct BundleManifest {
  std::string kind{kBundleKind};
  std::uint32_t manifest_version = kManifestVersion;
  std::string created_at;  // RFC 3339, UTC, offset +00:00
  OwnerMeta owner;
  std::optional<UserMeta> user;  // required from version 3
  std::vector<DeviceManifest> devices;
  bool operator==(const BundleManifest&) const = default;
};

// One line of what an export, preview or import did with a component.
struct BundleItemReport {
  std::string component;                 // hand_model.left, tactile.model, ...
  std::optional<std::string> device_sn;  // none for hand-model items
  std::optional<std::string> detail;     // a path, a run name or a profile's file name
  ComponentState state = ComponentState::Missing;
  std::optional<ComponentReason> reason;
  bool operator==(const BundleItemReport&) const = default;
};

// Component keys.
inline constexpr std::string_view kTactileModelKey = "tactile.model";
inline constexpr std::string_view kTactileParamsKey = "tactile.params";
inline constexpr std::string_view kTactileRunKey = "tactile.run";
// "hand_model.left" or "hand_model.right".
std::string_view hand_model_key(home::HandSide side) noexcept;
// "hand_model.legacy.{profile}".
std::string legacy_hand_model_key(std::string_view profile);

// Entry paths: "user/hand-models/{left,right}_hand.urdf", and
// "devices/{sn}/{rest}" ("tactile/contact.npz", "tactile-runs/{run}/{bag}").
std::string hand_model_entry(home::HandSide side);
std::string device_entry(std::string_view sn, std::string_view rest);

}  // namespace kivo_sdk::bundle
