/*
 * Finds a nine-number mounting matrix for a key, looking first in the user's stored parameters and
 * then in the built-in document of the given side. Both sources pass the same shape check, so a
 * malformed stored value counts as missing and the built-in one takes its place.
 */
#include "kivo_sdk/devices/kivo_glove/model/imu_mount.hpp"

#include <string>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

namespace kivo_sdk::devices::kivo_glove::model::imu_mount {

namespace {

// The side's built-in document, parsed once.
const toml::table& builtin_table(Handedness side) {
  // Both documents are parsed on the first call, whichever side is asked for.
  static const toml::table left = toml::parse(builtin_imu_mount_toml(Handedness::Left));
  static const toml::table right = toml::parse(builtin_imu_mount_toml(Handedness::Right));
  return side == Handedness::Right ? right : left;
}

}  // namespace

std::optional<Mat3> usable_matrix(const toml::node* value) {
  const toml::array* a = value ? value->as_array() : nullptr;
  if (!a || a->size() != 9) return std::nullopt;
  Mat3 m{};
  for (std::size_t i = 0; i < 9; ++i) {
    const toml::node& e = *a->get(i);
    if (const auto* f = e.as_floating_point()) {
      m[i] = f->get();
    } else if (const auto* n = e.as_integer()) {
      // TOML reads 1 as an integer and 1.0 as a float, so both are accepted; one element of
      // another type rejects the whole array.
      m[i] = static_cast<double>(n->get());
    } else {
      return std::nullopt;
    }
  }
  return m;
}

std::optional<Mat3> resolve(const params::SdkParamStore& store, Handedness side, std::string_view key) {
  // "thumb.r_dh_imu" becomes "imu_mount.thumb.r_dh_imu", the path used in both sources.
  const std::string dotted = "imu_mount." + std::string(key);
  const params::TomlNode stored = store.get(dotted);
  if (auto m = usable_matrix(stored.get())) {
    KIVO_INFO(kTarget, "imu_mount: {} <- user store params/{}.toml", key, store.device_sn());
    return m;
  }
  if (auto m = usable_matrix(builtin_table(side).at_path(dotted).node())) {
    KIVO_INFO(kTarget,
              "imu_mount: {} <- built-in {}-hand default (glove {} not calibrated; run calibrate_imu_mount for best "
              "accuracy)",
              key, to_string(side), store.device_sn());
    return m;
  }
  return std::nullopt;
}

}  // namespace kivo_sdk::devices::kivo_glove::model::imu_mount
