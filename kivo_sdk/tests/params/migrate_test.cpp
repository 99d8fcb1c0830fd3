/*
 * Checks the clean-up of parameter tables written in older forms, and the helpers that address a
 * TOML table by a dotted key. The helpers are tested step by step on one table. The migration is
 * driven by a list of cases, each giving a device class, the text before and after, and whether
 * the call must report a change.
 */
#include "kivo_sdk/params/migrate.hpp"

#include <gtest/gtest.h>

#include "kivo_sdk/params/toml_path.hpp"

namespace kivo_sdk::params {
namespace {

toml::table parse(std::string_view text) { return toml::parse(text); }

TEST(TomlPath, GetInsertRemove) {
  toml::table t = parse("a = 1\n[calibration]\nhand_model_path = \"x\"\n");
  EXPECT_EQ(dotted_get(t, "calibration.hand_model_path")->value<std::string>(), "x");
  EXPECT_EQ(dotted_get(t, "a.b"), nullptr);  // a is not a table
  EXPECT_EQ(dotted_get(t, "missing.key"), nullptr);
  // Missing tables on the way are created, here x and x.y.
  EXPECT_TRUE(dotted_insert(t, "x.y.z", toml::value<double>(2.5)));
  EXPECT_EQ(dotted_find(t, "x.y.z")->value<double>(), 2.5);
  EXPECT_FALSE(dotted_insert(t, "a.b", toml::value<int64_t>(3)));  // an intermediate holds a value
  // The refused insert left the value that stood in its way untouched.
  EXPECT_EQ(t["a"].value<int64_t>(), 1);
  auto removed = dotted_remove(t, "x.y.z");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->value<double>(), 2.5);
  EXPECT_NE(t.get("x"), nullptr);  // emptied tables stay until pruned
  // Pruning works upwards: y is empty after the removal, and once it is gone x is empty too, so
  // both disappear.
  prune_empty_tables(t);
  EXPECT_EQ(t.get("x"), nullptr);
  EXPECT_EQ(dotted_remove(t, "x.y.z"), nullptr);
}

// One input and its expected result. The flag changed is the return value of the migration, which
// is not the same as "before differs from after": some removals are made without being reported.
struct MigrationCase {
  const char* name;
  std::uint8_t device_class;
  const char* before;
  const char* after;
  bool changed;
};

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// The table is edited in place, so the return value and the resulting table are checked
// separately.
TEST_P(Migration, CleansTheTable) {
  const auto& c = GetParam();
  toml::table t = parse(c.before);
  EXPECT_EQ(migrate_legacy_params(c.device_class, t), c.changed);
  EXPECT_EQ(t, parse(c.after)) << t;
}

// Dropping [meta] or empty tables is not reported while values remain, but it is when nothing is
// left of a table that had entries. The rewrites for glove keys apply to class 1 only; class 2
// keeps the same keys. Numbers are matched with a small tolerance: sensitivity 1.0000000001 counts
// as 1 and is removed, 1.01 stays. The wrist offset goes only when position and rotation both
// match the same side, so a left position with a right rotation is kept, as is a position alone.
const MigrationCase kMigrationCases[] = {
    {"meta_and_empty_table_only", 1, "[meta]\ndevice_sn = \"S1\"\n[calibration]\n", "", true},
    {"values_plus_meta", 1, "[meta]\ndevice_sn = \"S1\"\n[imu_mount]\nmeta = \"{}\"\n", "[imu_mount]\nmeta = \"{}\"\n",
     false},
    {"empty_table", 1, "", "", false},
    {"meta_only_other_class", 2, "[meta]\nx = 1\n", "", true},
    {"runtime_and_deprecated_keys", 1,
     "hand_model_content = \"<robot/>\"\n[calibration]\ntip_offsets = [1.0]\nhand_model_path = \"  \"\n"
     "[algorithms.tactile_binary]\nmodel_dir = \"/m\"\n",
     "", true},
    {"other_class_keeps_glove_keys", 2, "hand_model_content = \"x\"\n[calibration]\ntip_offsets = [1.0]\n",
     "hand_model_content = \"x\"\n[calibration]\ntip_offsets = [1.0]\n", false},
    {"profile_integer_2", 1, "[calibration]\nhand_profile = 2\n", "[calibration]\nhand_profile = \"zuvezave2\"\n",
     true},
    {"profile_integer_1", 1, "[calibration]\nhand_profile = 1\n", "[calibration]\nhand_profile = \"zuvezave\"\n", true},
    {"profile_integer_7_stays", 1, "[calibration]\nhand_profile = 7\n", "[calibration]\nhand_profile = 7\n", false},
    {"profile_zuvezave1_trimmed", 1, "[calibration]\nhand_profile = \"  zuvezave1 \"\n",
     "[calibration]\nhand_profile = \"zuvezave\"\n", true},
    {"profile_string_2_stays", 1, "[calibration]\nhand_profile = \"2\"\n", "[calibration]\nhand_profile = \"2\"\n",
     false},
    {"profile_blank_removed", 1, "[calibration]\nhand_profile = \" \"\n", "", true},
    {"sensitivity_integer_1", 1, "[algorithms.tactile_binary]\nsensitivity = 1\n", "", true},
    {"sensitivity_near_1", 1, "[algorithms.tactile_binary]\nsensitivity = 1.0000000001\n", "", true},
    {"sensitivity_1_01_stays", 1, "[algorithms.tactile_binary]\nsensitivity = 1.01\n",
     "[algorithms.tactile_binary]\nsensitivity = 1.01\n", false},
    {"hand_1_moves", 1, "[calibration.hand_model_paths]\nhand_1 = \"/a.urdf\"\n",
     "[calibration.hand_model_paths]\nzuvezave = \"/a.urdf\"\n", true},
    {"hand_1_dropped_for_existing", 1, "[calibration.hand_model_paths]\nhand_1 = \"/a.urdf\"\nzuvezave = \"/b.urdf\"\n",
     "[calibration.hand_model_paths]\nzuvezave = \"/b.urdf\"\n", true},
    {"hand_2_replaces_blank", 1, "[calibration.hand_model_paths]\nhand_2 = \"/a.urdf\"\nzuvezave2 = \" \"\n",
     "[calibration.hand_model_paths]\nzuvezave2 = \"/a.urdf\"\n", true},
    {"blank_hand_1_dropped", 1, "[calibration.hand_model_paths]\nhand_1 = \"\"\n", "", true},
    {"retired_wrist_pair_left", 1,
     "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0, 0.0, -90]\n", "", true},
    {"retired_wrist_pair_right", 1,
     "[visualization.waist_to_wrist_offset]\nposition = [0.1000001, -0.15, 0.05]\nrpy = [0.0, 0.0, 90.0]\n", "", true},
    {"wrist_pair_mixed_stays", 1,
     "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0.0, 0.0, 90.0]\n",
     "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\nrpy = [0.0, 0.0, 90.0]\n", false},
    {"wrist_position_alone_stays", 1, "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\n",
     "[visualization.waist_to_wrist_offset]\nposition = [0.1, 0.15, 0.05]\n", false},
    {"unknown_keys_kept", 1, "[foo]\nbar = 1\n[meta]\nx = 1\n", "[foo]\nbar = 1\n", false},
    {"nested_empty_tables_pruned", 1, "[a.b.c]\n[d]\ne = 1\n", "[d]\ne = 1\n", false},
};

// gtest builds the test names from these strings, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Migration, ::testing::ValuesIn(kMigrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo_sdk::params
