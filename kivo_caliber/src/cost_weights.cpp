/*
 * Turns a CostWeights value into table rows of name, unit, description and value.
 */
#include "kivo_caliber/cost_weights.hpp"

namespace kivo_caliber {

std::vector<SigmaRow> sigma_table(const CostWeights& w) {
  std::vector<SigmaRow> rows;
// #field takes the row name from the member itself, so renaming a member renames its row.
#define KIVO_SIGMA(field, unit, value, description) rows.push_back({#field, unit, description, w.field});
#include "kivo_caliber/cost_weights.def"
#undef KIVO_SIGMA
  rows.push_back({"enable_legacy_skeleton_meta_ratio", "flag",
                  "是否恢复旧的 meta_pos.x/z ÷ finger_length 比例项；默认关闭时 skeleton_ratio 为 20 维",
                  w.enable_legacy_skeleton_meta_ratio});
  return rows;
}

}  // namespace kivo_caliber
