/*
 * Rewrites a parameter table in place to the current key layout and tells the caller whether the
 * result is worth saving. Each device class loses "meta" and empty tables; the glove class also
 * has retired keys dropped, old keys renamed and old values translated. Pruning comes last because
 * the removals can leave empty tables behind. The constructor and rebind_user of SdkParamStore use
 * the result as their dirty flag, and write_param_file runs the same migration before each write.
 */
#include "kivo_sdk/params/migrate.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "kivo_core/text/trim.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_sdk/params/toml_path.hpp"

namespace kivo_sdk::params {
namespace {

bool is_blank_string(const toml::node* n) {
  return n && n->is_string() && kivo_core::text::trim_ascii_white_space(n->as_string()->get()).empty();
}

// TOML keeps 1 and 1.0 as different types, so both are accepted here; any other type, or a null
// node, gives nullopt.
std::optional<double> number(const toml::node* n) {
  if (!n) return std::nullopt;
  if (n->is_floating_point()) return n->as_floating_point()->get();
  if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
  return std::nullopt;
}

void remove_if_blank(toml::table& t, std::string_view key) {
  if (is_blank_string(dotted_find(t, key))) dotted_remove(t, key);
}

// Moves a non-blank value of `from` to `to` unless `to` holds a non-blank value;
// `from` goes in every case.
void rename_key(toml::table& t, std::string_view from, std::string_view to) {
  // dotted_remove hands back an owned copy, so the value is still there to insert after its old
  // entry is gone.
  TomlNode old = dotted_remove(t, from);
  if (!old || is_blank_string(old.get())) return;
  const toml::node* existing = dotted_find(t, to);
  if (!existing || is_blank_string(existing)) dotted_insert(t, to, *old);
}

void normalise_hand_profile(toml::table& t) {
  constexpr std::string_view kKey = "calibration.hand_profile";
  const toml::node* n = dotted_find(t, kKey);
  if (!n) return;
  if (n->is_integer()) {
    const auto v = n->as_integer()->get();
    // Integers other than 1 and 2 are left as they are.
    if (v == 1) dotted_insert(t, kKey, toml::value<std::string>("zuvezave"));
    else if (v == 2) dotted_insert(t, kKey, toml::value<std::string>("zuvezave2"));
  } else if (n->is_string()) {
    const std::string_view s = kivo_core::text::trim_ascii_white_space(n->as_string()->get());
    // The trimmed text is used for the comparison only: another name keeps its stored spelling,
    // surrounding spaces included.
    if (s.empty()) dotted_remove(t, kKey);
    else if (s == "zuvezave1") dotted_insert(t, kKey, toml::value<std::string>("zuvezave"));
  }
}

// True only for an array of exactly three numbers, each within 1e-6 of its expected value.
// Integers count, so [0, 0, -90] matches {0.0, 0.0, -90.0}. A null node gives false.
bool matches(const toml::node* n, const std::array<double, 3>& expected) {
  const toml::array* a = n ? n->as_array() : nullptr;
  if (!a || a->size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = number(a->get(i));
    if (!v || std::fabs(*v - expected[i]) > 1e-6) return false;
  }
  return true;
}

void remove_retired_wrist_offset(toml::table& t) {
  constexpr std::string_view kPosition = "visualization.waist_to_wrist_offset.position";
  constexpr std::string_view kRpy = "visualization.waist_to_wrist_offset.rpy";
  struct Pair {
    std::array<double, 3> position, rpy;
  };
  constexpr Pair kRetired[] = {{{0.1, 0.15, 0.05}, {0.0, 0.0, -90.0}}, {{0.1, -0.15, 0.05}, {0.0, 0.0, 90.0}}};
  const toml::node* pos = dotted_find(t, kPosition);
  const toml::node* rpy = dotted_find(t, kRpy);
  for (const Pair& p : kRetired) {
    // Both arrays must match the same pair. The first position with the rpy of the second pair is
    // a setting of its own and stays.
    if (matches(pos, p.position) && matches(rpy, p.rpy)) {
      dotted_remove(t, kPosition);
      dotted_remove(t, kRpy);
      // pos and rpy point at erased nodes by now, so the loop must not go on.
      return;
    }
  }
}

}  // namespace

bool migrate_legacy_params(std::uint8_t device_class, toml::table& table) {
  const std::size_t entries_before = table.size();
  // The comparison copy already lacks "meta" and empty tables, so dropping those does not count as
  // a change by itself.
  toml::table base = table;
  base.erase("meta");
  prune_empty_tables(base);

  table.erase("meta");
  if (device_class == kGloveDeviceClass) {
    dotted_remove(table, "hand_model_content");
    dotted_remove(table, "calibration.tip_offsets");
    remove_if_blank(table, "calibration.hand_model_path");
    dotted_remove(table, "algorithms.tactile_binary.model_dir");
    remove_if_blank(table, "calibration.hand_model_paths.zuvezave");
    remove_if_blank(table, "calibration.hand_model_paths.zuvezave2");
    // A non-blank value under the new name wins: with hand_1 = "a" and zuvezave = "b", "b" stays
    // and hand_1 goes.
    rename_key(table, "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.zuvezave");
    rename_key(table, "calibration.hand_model_paths.hand_2", "calibration.hand_model_paths.zuvezave2");
    normalise_hand_profile(table);
    constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";
    // A sensitivity of 1, integer or float, is stored as no entry at all; 0.9 is kept.
    if (const auto s = number(dotted_find(table, kSensitivity)); s && std::fabs(*s - 1.0) <= 1e-9)
      dotted_remove(table, kSensitivity);
    remove_retired_wrist_offset(table);
  }
  prune_empty_tables(table);
  // The second test covers a table that held nothing but "meta" or empty tables: it equals base,
  // yet must count as changed so that a save removes the file.
  return table != base || (entries_before > 0 && table.empty());
}

}  // namespace kivo_sdk::params
