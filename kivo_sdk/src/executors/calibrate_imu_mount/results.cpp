/*
 * Turns identification results into stored parameters, quality figures, feedback records and a
 * JSON summary. write_results confirms the store's user, sets the mount matrices step by step,
 * then writes one meta record that merges this run's quality with what the store already held, and
 * flushes last. quality_of and step_done_feedback read the same result variant, one for the stored
 * and returned JSON, the other for live feedback. The first failure ends write_results, and values
 * set before it are not undone here.
 */
#include "kivo_sdk/executors/calibrate_imu_mount/results.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <variant>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/execute/feedback_vocabulary.hpp"
#include "kivo_sdk/execute/imu_mount_error.hpp"
#include "kivo_sdk/executors/calibrate_imu_mount/recording.hpp"
#include "kivo_sdk/telemetry/analytics_client.hpp"

namespace kivo_sdk::executors::calibrate_imu_mount {
namespace {

namespace keys = execute::feedback::keys;
using Json = nlohmann::json;
using kf_calib::FingerIdentification;
using kf_calib::PalmMountResult;

constexpr std::uint32_t kWriteFailed = 0x4307;
constexpr std::uint32_t kUserChanged = 0x4308;

// Clamps instead of wrapping: a count above UINT32_MAX is reported as UINT32_MAX, not as a small
// number.
std::uint32_t u32_of(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

// The meta record's quality entries of steps not calibrated in this run;
// anything that is no JSON object with an object "quality" gives none.
Json previous_quality(const params::SdkParamStore& store) {
  const params::TomlNode node = store.get(kMetaKey);
  if (!node) return Json::object();
  const auto text = node->value<std::string>();
  if (!text) return Json::object();
  // With exceptions turned off, malformed text yields a discarded value, which the next test
  // catches.
  Json meta = Json::parse(*text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return Json::object();
  const auto it = meta.find("quality");
  if (it == meta.end() || !it->is_object()) return Json::object();
  return *it;
}

}  // namespace

// Reads by row and column, because Eigen stores a Matrix3d by columns and a raw copy would come
// out transposed. The element at row 1, column 2 lands at index 3 * 1 + 2 = 5.
std::array<double, 9> to_row_major(const Eigen::Matrix3d& m) {
  std::array<double, 9> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(3 * r + c)] = m(r, c);
  return out;
}

toml::array mat3_to_toml_array(const Eigen::Matrix3d& m) {
  toml::array out;
  for (const double x : to_row_major(m)) out.push_back(x);
  return out;
}

// Finger and palm results give different key sets, so a reader has to know which kind of step an
// entry belongs to. The std::get further down throws if the variant holds neither.
Json quality_of(const MountIdentification& result) {
  if (const auto* f = std::get_if<FingerIdentification>(&result)) {
    const auto& m = f->mount;
    const auto& rx = f->rx;
    return Json{{"cone_abd_p90_deg", m.cone_abd_p90_deg},
                {"cone_flex_p90_deg", m.cone_flex_p90_deg},
                {"grav_flip", m.grav_flip},
                {"grav_weak", m.grav_weak},
                {"grav_y", m.grav_y},
                {"rx_collapsed_fallback", rx.collapsed_fallback},
                {"rx_n", rx.n_pairs},
                {"rx_n_kept", rx.n_kept},
                {"rx_res_p50_deg", rx.res_p50_deg},
                {"rx_res_p90_deg", rx.res_p90_deg},
                {"rx_sig21", rx.sig21},
                {"sep_deg", m.sep_deg},
                {"stray_max_deg", m.stray_max_deg},
                {"swept_abd_deg", m.swept_abd_deg},
                {"swept_flex_deg", m.swept_flex_deg}};
  }
  const auto& p = std::get<PalmMountResult>(result);
  Json used = Json::array();
  for (const std::size_t n : p.used_per_finger) used.push_back(n);
  return Json{{"cons_rej", p.cons_rej},
              {"n_kept", p.n_kept},
              {"n_pairs", p.n_pairs},
              {"res_p50_deg", p.res_p50_deg},
              {"res_p90_deg", p.res_p90_deg},
              {"sig21", p.sig21},
              {"sig31", p.sig31},
              {"swept_deg", p.swept_deg},
              {"used_per_finger", std::move(used)}};
}

// Extends the caller's record with the attempt number and a subset of the figures in quality_of.
// For fingers the fallback flag, the kept count and the median residual are left out; for the palm
// it is cons_rej, sig31 and the counts per finger.
execute::feedback::ExecuteFeedback step_done_feedback(execute::feedback::ExecuteFeedback common, std::uint32_t attempt,
                                                      const MountIdentification& result) {
  auto record = std::move(common).with_u32(keys::kAttempt, attempt);
  if (const auto* f = std::get_if<FingerIdentification>(&result)) {
    const auto& m = f->mount;
    return std::move(record)
        .with_f64(keys::kGravY, m.grav_y)
        .with_bool(keys::kGravFlip, m.grav_flip)
        .with_bool(keys::kGravWeak, m.grav_weak)
        .with_f64(keys::kSepDeg, m.sep_deg)
        .with_f64(keys::kConeFlexP90Deg, m.cone_flex_p90_deg)
        .with_f64(keys::kConeAbdP90Deg, m.cone_abd_p90_deg)
        .with_f64(keys::kSweptFlexDeg, m.swept_flex_deg)
        .with_f64(keys::kSweptAbdDeg, m.swept_abd_deg)
        .with_f64(keys::kStrayMaxDeg, m.stray_max_deg)
        .with_f64(keys::kRxSig21, f->rx.sig21)
        .with_f64(keys::kRxResP90Deg, f->rx.res_p90_deg)
        .with_u32(keys::kRxN, u32_of(f->rx.n_pairs));
  }
  const auto& p = std::get<PalmMountResult>(result);
  return std::move(record)
      .with_f64(keys::kSig21, p.sig21)
      .with_f64(keys::kResP50Deg, p.res_p50_deg)
      .with_f64(keys::kResP90Deg, p.res_p90_deg)
      .with_u32(keys::kNPairs, u32_of(p.n_pairs))
      .with_u32(keys::kNKept, u32_of(p.n_kept))
      .with_f64(keys::kSweptDeg, p.swept_deg);
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r fills the local struct, whereas gmtime would share a static one between threads. The
  // formatted text has 20 characters for a four-digit year and fits the buffer with its
  // terminator.
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

kivo::Result<std::string, SdkError> write_results(params::SdkParamStore& store, const RunRecord& run,
                                                  const StepResults& results) {
  // Comes before the first set, so that one user's matrices do not end up under another user.
  if (auto bound = store.ensure_user(run.user_id); !bound) {
    return kivo::err(execute::imu_mount_execute_error(kUserChanged, std::move(bound).error()));
  }
  // Gives store errors from the matrices and from the meta record the same error code, and lets
  // KIVO_TRY leave write_results on the first one.
  const auto set = [&](const std::string& key, const toml::node& value) -> kivo::Result<kivo::Unit, SdkError> {
    if (auto r = store.set(key, value); !r)
      return kivo::err(execute::imu_mount_execute_error(kWriteFailed, std::move(r).error()));
    return kivo::Unit{};
  };

  Json run_quality = Json::object();
  Json meta_quality = Json::object();
  Json store_keys = Json::array();
  Json steps_done = Json::array();
  for (const auto& [name, result] : results) {
    if (const auto* f = std::get_if<kf_calib::FingerIdentification>(&result)) {
      KIVO_TRY(set(fmt::format("imu_mount.{}.r_dh_imu", name), mat3_to_toml_array(f->mount.r_dh)));
      KIVO_TRY(set(fmt::format("imu_mount.{}.r_rx_imu", name), mat3_to_toml_array(f->rx.r_rx)));
      // The doubled braces are fmt escapes. For "index" the entry reads
      // imu_mount.index.{r_dh_imu,r_rx_imu}, one string that stands for two keys.
      store_keys.push_back(fmt::format("imu_mount.{}.{{r_dh_imu,r_rx_imu}}", name));
    } else {
      KIVO_TRY(set(kPalmKey, mat3_to_toml_array(std::get<kf_calib::PalmMountResult>(result).r_palm)));
      store_keys.push_back(kPalmKey);
    }
    Json quality = quality_of(result);
    // Copied here and moved on the next line: the summary reports this run alone, while the meta
    // copy is filled up with older entries below.
    run_quality[name] = quality;
    meta_quality[name] = std::move(quality);
    steps_done.push_back(name);
  }
  // Has to be read before the meta key is overwritten. Entries of this run win: if the store holds
  // index and palm and only index was calibrated, index is replaced and the old palm figures stay.
  // The named variable also keeps the object alive while items() refers to it.
  const Json previous = previous_quality(store);
  for (const auto& [name, quality] : previous.items()) {
    if (!meta_quality.contains(name)) meta_quality[name] = quality;
  }

  // run.options must not be null. The fingers, palm and gravity fields describe this run only,
  // even where the quality entries reach back to earlier ones.
  const ImuMountOptions& o = *run.options;
  Json fingers = Json::array();
  for (const std::size_t f : o.fingers) fingers.push_back(target_name(static_cast<Target>(f)));
  const Json meta{{"created", run.created},
                  {"fingers", std::move(fingers)},
                  {"grav_rule", o.grav_rule},
                  {"grav_up_sign", o.grav_up_sign},
                  {"palm", o.palm},
                  {"quality", std::move(meta_quality)},
                  {"rho", o.rho},
                  {"sdk_version", telemetry::analytics::kLibVersion},
                  {"sn", run.sn},
                  {"source", "calibrate_imu_mount"}};
  KIVO_TRY(set(kMetaKey, toml::value<std::string>(meta.dump())));

  // Placed after the meta record so that one flush covers the matrices and the record that
  // describes them.
  if (auto saved = store.flush(run.user_id); !saved) {
    return kivo::err(
        execute::imu_mount_execute_error(kWriteFailed, fmt::format("save params: {}", saved.error().to_string())));
  }
  KIVO_INFO(kLogTarget,
            "calibrate_imu_mount: imu_mount.* written for {} (user {}); running KF instances reload on next subscribe",
            run.sn, run.user_id);

  const Json summary{{"created", run.created},   {"quality", std::move(run_quality)},
                     {"sdk_user", run.user_id},  {"sn", run.sn},
                     {"steps_done", steps_done}, {"store_keys", std::move(store_keys)}};
  return summary.dump();
}

}  // namespace kivo_sdk::executors::calibrate_imu_mount
