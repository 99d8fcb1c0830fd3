/*
 * Gathers the results of a calibration and prints them as one Markdown text.
 * build_calibration_report evaluates the fitted model, splits the cost by term, runs the IK check,
 * compares the parameters and stores the lot in a CalibrationReport. write_calibration_report
 * formats that struct, with each write_ helper appending its section to one shared string.
 * report_file_stem derives a file name from the same struct, so its hand and time agree with the
 * report's header.
 */
#include "kivo_caliber/calibration_report.hpp"

#include <ctime>
#include <variant>

#include <fmt/format.h>

#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_core/number_text.hpp"

namespace kivo_caliber {
namespace {

constexpr double kReportRadToDeg = 57.29577951308232;

std::string fixed(double v, int decimals) { return kivo_core::fixed_number(v, decimals); }

// With an explicit sign: "+" for zero, positive values and +inf.
std::string signed_fixed(double v, int decimals) {
  std::string text = fixed(v, decimals);
  // The sign is read from the rounded text rather than from v, and "NaN" is left bare. With one
  // decimal, 1.5 gives +1.5 and -2 gives -2.0.
  if (text.front() != '-' && text != "NaN") text.insert(text.begin(), '+');
  return text;
}

struct MatrixRow {
  std::string_view term, flat, pinch, table;
};
// These marks are plain text and nothing checks them against the cost code, so a term added to or
// taken from a pose in cost_breakdown needs the same change here. The columns follow the pose
// branches there: palmFlat, names starting with pinchLoop_, and tableTop.
constexpr MatrixRow kMatrix[] = {
    {"FK pos / rot", "✅", "✅", "✅"},
    {"theta_ref penalty (ref = zeros)", "✅", "❌", "❌"},
    {"coplanar (tip y 离 XZ 面)", "✅", "❌", "❌"},
    {"orientation (tip Z 偏离)", "✅", "❌", "❌"},
    {"mcp_x_zero (PIP.x 对齐 meta.x)", "✅", "❌", "✅"},
    {"pinch_contact (tip-to-tip 距离)", "❌", "✅", "❌"},
    {"tabletop_theta ([+90°,0,0,0] 拉)", "❌", "❌", "✅"},
    {"hyperextension (反弓)", "✅", "✅", "✅"},
};

struct GlobalTerm {
  std::string_view name, sigma, parameters;
};
// Literal text like kMatrix. The costs of the global terms are printed later by write_breakdown
// from b.globals, which carries its own names.
constexpr GlobalTerm kGlobalTerms[] = {
    {"emf_rx_range (四指 RX pos+rot 正则)", "sigma_rx_pos / sigma_rx_rot", "fingers[1..5].emf_rx_pos / emf_rx_rpy"},
    {"emf_base_ratio (base→MCP/wrist 比率)", "sigma_emf_base_ratio", "emf_tx + meta_pos"},
    {"emf_base_abs (base→MCP/wrist 距离)", "sigma_emf_base_abs", "emf_tx + meta_pos"},
    {"emf_base_lateral (base.x 对称)", "sigma_emf_base_lateral", "emf_tx_pos.x + 4 指 meta.x"},
    {"emf_base_wrist (base→wrist XZ 距离)", "sigma_emf_base_wrist", "emf_tx_pos"},
    {"emf_tx_rpy 拉向 0 (整体)", "sigma_emf_tx_rpy", "emf_tx_rpy.{roll,pitch,yaw}"},
    {"emf_tx_pos.x 紧拉到 base", "sigma_emf_tx_pos_x", "emf_tx_pos.x"},
    {"emf_tx_pitch 紧拉到 base", "sigma_emf_tx_pitch", "emf_tx_rpy.pitch"},
    {"skeleton_ratio (默认 20 维比例正则)", "sigma_skeleton_ratio",
     "全部 bones；legacy 开关开启后包含 meta_pos.x/z（5 指）"},
};

// Percentage of the total; 2.5 of 10 gives 25. A zero, negative or NaN total fails the test and
// gives 0, which avoids a division by zero.
double share_of(double part, double total) { return total > 0 ? part / total * 100 : 0.0; }

void write_header(std::string& out, const CalibrationReport& r) {
  out += "# 基础矫正报告\n\n";
  out += "| 字段 | 值 |\n|------|------|\n";
  out += fmt::format("| Hand | `{}` |\n", r.hand);
  out += fmt::format("| Timestamp | {} |\n", r.timestamp);
  out += "\n";
}

void write_weights(std::string& out, const CalibrationReport& r) {
  out += "## Section 1: Weights & 适用关系\n\n";
  out += fmt::format("### σ 值表（{} 项）\n\n", r.sigma_rows.size());
  out += "| 字段名 | 单位 | σ 值 | 1/σ² | 用途 |\n|--------|------|------|------|------|\n";
  for (const ReportSigmaRow& row : r.sigma_rows) {
    std::string sigma = fixed(row.sigma, 4);
    // Angles are held in radians, so their rows add the value in degrees: 0.0873 is printed as
    // 0.0873 (5.0°). The unit text must be exactly "rad" for this.
    if (row.unit == "rad") sigma = fmt::format("{} ({}°)", sigma, fixed(row.sigma * kReportRadToDeg, 1));
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", row.name, row.unit, sigma, fixed(sigma_weight(row.sigma), 4),
                       row.purpose);
  }
  out += "\n### Cost 配置开关\n\n| 字段名 | 当前值 | 含义 |\n|--------|--------|------|\n";
  out += fmt::format(
      "| `enable_legacy_skeleton_meta_ratio` | `{}` | 是否恢复旧的 meta_pos.x/z ÷ finger_length 比例项；默认关闭时 "
      "skeleton_ratio 为 20 维 |\n",
      r.legacy_meta_ratio ? "true" : "false");
  out += "\n";
  out += "### Pose × Cost 适用关系矩阵\n\n";
  out += "| Cost 项 | palmFlat | pinchLoop_* | tableTop |\n|---------|:--------:|:-----------:|:--------:|\n";
  for (const MatrixRow& m : kMatrix) out += fmt::format("| {} | {} | {} | {} |\n", m.term, m.flat, m.pinch, m.table);
  out += "\n";
  out += "### 全局 cost 项（与 pose 无关）\n\n| Cost 名 | σ 字段 | 涉及参数 |\n|---------|--------|----------|\n";
  for (const GlobalTerm& g : kGlobalTerms) out += fmt::format("| {} | `{}` | {} |\n", g.name, g.sigma, g.parameters);
  out += "\n";
}

// Each pose gets table A by cost term and table B by finger. The shares in both were already
// computed by cost_breakdown and relate to that pose, while the summary at the end divides by the
// grand total here.
void write_breakdown(std::string& out, const CostBreakdown& b) {
  out += "## Section 2: Per-Pose Residual & Weighted Cost\n\n";
  out += "> 公式：加权 cost = (原始 residual)² / σ²；占比 = 该项加权 cost / 该 pose 总加权 cost。\n\n";
  for (const PoseBreakdown& pose : b.poses) {
    out += fmt::format("### Pose: `{}`\n\n", pose.pose);
    out += "**表 A：各 cost 项**\n\n";
    out += "| Cost 项 | 原始 residual | 加权 cost | 占比 |\n|---------|--------------|----------|------|\n";
    for (const TermRow& t : pose.terms) {
      out += fmt::format("| {} | {} | {} | {}% |\n", t.name, t.raw, fixed(t.weighted, 4), fixed(t.share_pct, 1));
    }
    out += fmt::format("| **该 pose 合计** | — | **{}** | **100.0%** |\n", fixed(pose.total, 4));
    out += "\n";
    out += "**表 B：FK pos / rot 按手指展开**\n\n";
    out += "| Finger | pos_err mm | rot_err deg | 该指加权 cost (pos / rot / sum) | 占该 pose FK 加权 cost % |\n";
    out += "|--------|-----------|-------------|--------------------------------|------------------------|\n";
    for (const FingerRow& f : pose.fingers) {
      out += fmt::format("| {} | {} | {} | {} / {} / {} | {}% |\n", f.finger, fixed(f.pos_err_mm, 2),
                         fixed(f.rot_err_deg, 2), fixed(f.weighted_pos, 4), fixed(f.weighted_rot, 4),
                         fixed(f.weighted_pos + f.weighted_rot, 4), fixed(f.share_pct, 1));
    }
    out += "\n";
  }
  out += "### 全局汇总\n\n| 项 | 加权 cost | 占总 cost % |\n|----|----------|------------|\n";
  // Second pass over the poses, since the summary lists their totals next to the global terms.
  // With a pose total of 6 and b.total of 8 the row shows 75.0%.
  for (const PoseBreakdown& pose : b.poses) {
    out += fmt::format("| pose: `{}` | {} | {}% |\n", pose.pose, fixed(pose.total, 4),
                       fixed(share_of(pose.total, b.total), 1));
  }
  for (const GlobalRow& g : b.globals) {
    out += fmt::format("| global: {} | {} | {}% |\n", g.name, fixed(g.weighted, 4),
                       fixed(share_of(g.weighted, b.total), 1));
  }
  out += fmt::format("| **总和** | **{}** | **100.0%** |\n", fixed(b.total, 4));
  out += "\n";
}

void write_ik(std::string& out, const kivo::Result<std::vector<IkPoseReport>, std::string>& ik) {
  out += "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n";
  // A failed IK run costs only this section: its message is printed in place of the tables, and
  // the report goes on with Section 4.
  if (!ik) {
    out += fmt::format("> **错误**：IK 子流程失败 —— {}\n\n", ik.error());
    return;
  }
  for (const IkPoseReport& pose : *ik) {
    out += fmt::format("### Pose: `{}`\n\n", pose.name);
    out += "| Finger | confidence [0,1] | IK pos_err mm | IK rot_err deg | hyperext | theta (deg) |\n";
    out += "|--------|-----------------|--------------|---------------|----------|-------------|\n";
    for (const IkFingerReport& f : pose.fingers) {
      std::string theta;
      for (std::size_t i = 0; i < f.theta.size(); ++i) {
        if (i != 0) theta += ", ";
        // Radians become degrees with an explicit sign, so 1.5708 is printed as +90.0.
        theta += signed_fixed(f.theta[i] * kReportRadToDeg, 1);
      }
      out += fmt::format("| {} | {} | {} | {} | {} | [{}] |\n", f.finger, fixed(f.confidence, 3),
                         fixed(f.pos_err_mm, 2), fixed(f.rot_err_deg, 2), f.hyperextended ? "yes" : "—", theta);
    }
    out += fmt::format("\n**汇总**：avg_conf = {}，min_conf = {}（`{}`），avg_pos = {} mm，avg_rot = {}°\n\n",
                       fixed(pose.avg_conf, 3), fixed(pose.min_conf, 3), pose.min_finger, fixed(pose.avg_pos_mm, 2),
                       fixed(pose.avg_rot_deg, 2));
  }
}

// The 61 in the heading is literal, 6 + 5 * 11; the table itself prints as many rows as it is
// given. The last column is fitted minus start, so a bone that grows from 30 to 31.5 shows
// +1.5000.
void write_parameters(std::string& out, const std::vector<ParamComparison>& rows) {
  out += "## Section 4: HandModel 决策变量优化前后对比 (61 维)\n\n";
  out += "> 顺序对齐 `HandModel::to_vec()` 内存布局：emf_tx (6) + 5 finger × 11。\n";
  out += "> 单位：mm 用于位置 / 骨长，rad 用于旋转。`Δ = opt - init`。\n\n";
  out += "| 字段名 | 单位 | init | opt | Δ |\n|--------|------|------|-----|---|\n";
  for (const ParamComparison& p : rows) {
    out += fmt::format("| `{}` | {} | {} | {} | {} |\n", p.name, p.unit, fixed(p.start, 4), fixed(p.fitted, 4),
                       signed_fixed(p.fitted - p.start, 4));
  }
  out += "\n";
}

}  // namespace

// Gives 19 characters for a four-digit year, well within the 32-byte buffer. localtime_r fills a
// local struct instead of the shared one behind localtime, so concurrent calls do not disturb each
// other.
std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

// start is the model before the fit and fitted the one after it. poses and angles are paired by
// index and must have equal sizes, or evaluate_poses throws std::logic_error. chains is working
// state: evaluate_poses writes joint angles into it, so afterwards it holds those of the last pose
// evaluated.
CalibrationReport build_calibration_report(const HandModel& start, const HandModel& fitted,
                                           std::span<const SolverPose> poses,
                                           std::span<const std::vector<double>> angles, const CostWeights& weights,
                                           const JointLimits& limits, std::string_view wrist_base_urdf,
                                           UrdfHandModel& chains) {
  CalibrationReport r;
  r.timestamp = local_timestamp();
  for (const SigmaRow& row : sigma_table(weights)) {
    // The variant tells the two kinds of row apart: a double is a sigma for the table, a bool is
    // the legacy switch. A second bool row would overwrite the first, as only one flag is stored.
    if (const double* sigma = std::get_if<double>(&row.value)) {
      r.sigma_rows.push_back({std::string(row.name), std::string(row.unit), std::string(row.description), *sigma});
    } else {
      r.legacy_meta_ratio = std::get<bool>(row.value);
    }
  }
  const std::vector<PoseEvaluation> evaluations = evaluate_poses(fitted, poses, angles, weights, limits, chains);
  // Needs the evaluations made just above for its per-finger rows. The fitted model goes first;
  // start serves as the base that some global terms pull towards.
  r.breakdown = cost_breakdown(fitted, start, poses, angles, weights, limits, evaluations);
  r.ik = evaluate_ik_for_report(wrist_base_urdf, fitted, poses, weights, limits);
  r.parameters = parameter_comparison(start, fitted);
  // The hand is read from the URDF text rather than from a flag, so the caller must pass the URDF
  // of the hand that was calibrated.
  r.hand = is_left_hand_urdf(wrist_base_urdf) ? "left" : "right";
  return r;
}

// Returns the text and writes no file. The order of the calls is the order of the sections.
std::string write_calibration_report(const CalibrationReport& report) {
  std::string out;
  write_header(out, report);
  write_weights(out, report);
  write_breakdown(out, report.breakdown);
  write_ik(out, report.ik);
  write_parameters(out, report.parameters);
  return out;
}

// Makes the timestamp fit for a file name: the space becomes a dash and colons are dropped, as
// some file systems forbid them. The time part " 14:05:09" turns into "-140509". Two reports of
// one hand within the same second get the same stem.
std::string report_file_stem(const CalibrationReport& report) {
  std::string stamp;
  for (const char c : report.timestamp) {
    if (c == ' ') {
      stamp += '-';
    } else if (c != ':') {
      stamp += c;
    }
  }
  return fmt::format("{}_{}", report.hand, stamp);
}

}  // namespace kivo_caliber
